// A small terminal emulator for tests: the bytes a program writes to a pseudo-terminal
// in, the screen a person would see out (characters, and the reverse, dim and underline
// attributes of each cell). It understands the xterm control sequences curses uses for
// drawing (cursor addressing, erasing, inserting and deleting, repeating, scroll regions,
// attributes, the alternate screen) and ignores the rest.
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vctest {

class VtScreen {
public:
    VtScreen(int rows, int cols);

    void Feed(std::string_view bytes);
    void Resize(int rows, int cols);

    int Rows() const { return rows_; }
    int Cols() const { return cols_; }
    std::string Row(int row) const;  // UTF-8, trailing blanks removed
    std::string Text() const;        // every row, one per line
    // The first place the text appears (row, column), if it does.
    std::optional<std::pair<int, int>> Find(std::string_view text) const;
    bool Contains(std::string_view text) const { return Find(text).has_value(); }
    bool Reverse(int row, int col) const;
    bool Dim(int row, int col) const;
    // Every reversed cell (row, column), for noticing that the focus moved.
    std::set<std::pair<int, int>> ReverseCells() const;
    bool AlternateScreen() const { return alternate_; }
    // Whether the program ever chose a foreground or background colour.
    bool SawColour() const { return coloured_; }
    std::pair<int, int> Cursor() const { return {row_, col_}; }

private:
    struct Cell {
        char32_t ch = U' ';
        bool bold = false, dim = false, underline = false, reverse = false;
    };
    using Grid = std::vector<std::vector<Cell>>;

    void Print(char32_t ch);
    void LineFeed();
    void ReverseLineFeed();
    void ScrollUp(int top, int bottom, int count);
    void ScrollDown(int top, int bottom, int count);
    void Csi(char final, const std::vector<int>& params, bool privateMode);
    void Sgr(const std::vector<int>& params);
    Cell Blank() const;

    int rows_, cols_;
    Grid grid_, saved_;  // saved_: the main screen while the alternate one shows
    bool coloured_ = false;
    bool alternate_ = false;
    int row_ = 0, col_ = 0;
    int savedRow_ = 0, savedCol_ = 0;
    bool wrapPending_ = false;
    int top_ = 0, bottom_ = 0;  // scroll region, inclusive
    Cell pen_;
    char32_t last_ = U' ';
    std::string pending_;  // an incomplete sequence or character from the last Feed
};

}  // namespace vctest

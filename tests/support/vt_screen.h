// The screen a person would see on a pseudo-terminal, for tests: the bytes a program
// writes to the terminal go into a complete terminal emulator (libvterm), and its screen
// comes back as text, with the attributes and colours of each cell.
#pragma once
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace vctest {

class VtScreen {
public:
    VtScreen(int rows, int cols);
    ~VtScreen();
    VtScreen(const VtScreen&) = delete;
    VtScreen& operator=(const VtScreen&) = delete;

    void Feed(std::string_view bytes);
    void Resize(int rows, int cols);

    int Rows() const;
    int Cols() const;
    std::string Row(int row) const;  // UTF-8, trailing blanks removed
    std::string Text() const;        // every row, one per line
    // The first place the text appears (row, column), if it does.
    std::optional<std::pair<int, int>> Find(std::string_view text) const;
    bool Contains(std::string_view text) const { return Find(text).has_value(); }
    bool Reverse(int row, int col) const;
    // A cell's foreground colour: -1 for the terminal's default, else the palette index
    // (or 0x1000000 | RGB for a direct colour).
    int Foreground(int row, int col) const;
    // Every reversed cell (row, column), for noticing that the focus moved.
    std::set<std::pair<int, int>> ReverseCells() const;
    bool AlternateScreen() const;
    // Whether any cell on the screen shows a colour other than the terminal's default.
    bool ShowsColour() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vctest

#include "vt_screen.h"

#include <algorithm>

namespace vctest {

namespace {

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

VtScreen::VtScreen(int rows, int cols) : rows_(rows), cols_(cols) {
    grid_.assign(static_cast<size_t>(rows), std::vector<Cell>(static_cast<size_t>(cols)));
    bottom_ = rows - 1;
}

void VtScreen::Resize(int rows, int cols) {
    auto fit = [&](Grid& grid) {
        grid.resize(static_cast<size_t>(rows));
        for (auto& line : grid) line.resize(static_cast<size_t>(cols));
    };
    fit(grid_);
    if (!saved_.empty()) fit(saved_);
    rows_ = rows;
    cols_ = cols;
    top_ = 0;
    bottom_ = rows - 1;
    row_ = std::min(row_, rows - 1);
    col_ = std::min(col_, cols - 1);
    wrapPending_ = false;
}

VtScreen::Cell VtScreen::Blank() const {
    Cell blank;
    blank.reverse = pen_.reverse;  // erasing paints with the background of the pen
    return blank;
}

void VtScreen::Print(char32_t ch) {
    if (wrapPending_) {
        col_ = 0;
        LineFeed();
        wrapPending_ = false;
    }
    Cell cell = pen_;
    cell.ch = ch;
    grid_[static_cast<size_t>(row_)][static_cast<size_t>(col_)] = cell;
    last_ = ch;
    if (col_ + 1 >= cols_) wrapPending_ = true;
    else ++col_;
}

void VtScreen::ScrollUp(int top, int bottom, int count) {
    for (int n = 0; n < count; ++n) {
        grid_.erase(grid_.begin() + top);
        grid_.insert(grid_.begin() + bottom, std::vector<Cell>(static_cast<size_t>(cols_), Blank()));
    }
}

void VtScreen::ScrollDown(int top, int bottom, int count) {
    for (int n = 0; n < count; ++n) {
        grid_.erase(grid_.begin() + bottom);
        grid_.insert(grid_.begin() + top, std::vector<Cell>(static_cast<size_t>(cols_), Blank()));
    }
}

void VtScreen::LineFeed() {
    if (row_ == bottom_) ScrollUp(top_, bottom_, 1);
    else if (row_ + 1 < rows_) ++row_;
}

void VtScreen::ReverseLineFeed() {
    if (row_ == top_) ScrollDown(top_, bottom_, 1);
    else if (row_ > 0) --row_;
}

void VtScreen::Sgr(const std::vector<int>& params) {
    if (params.empty()) {
        pen_ = Cell{};
        return;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        switch (params[i]) {
            case 0: pen_ = Cell{}; break;
            case 1: pen_.bold = true; break;
            case 2: pen_.dim = true; break;
            case 4: pen_.underline = true; break;
            case 7: pen_.reverse = true; break;
            case 22: pen_.bold = pen_.dim = false; break;
            case 24: pen_.underline = false; break;
            case 27: pen_.reverse = false; break;
            case 38:
            case 48:
                coloured_ = true;
                i += (i + 1 < params.size() && params[i + 1] == 5) ? 2 : 4;
                break;
            default:
                // Which colour does not matter here, only that there was one.
                if ((params[i] >= 30 && params[i] <= 37) || (params[i] >= 40 && params[i] <= 47) ||
                    (params[i] >= 90 && params[i] <= 97) || (params[i] >= 100 && params[i] <= 107))
                    coloured_ = true;
                break;
        }
    }
}

void VtScreen::Csi(char final, const std::vector<int>& params, bool privateMode) {
    auto arg = [&](size_t i, int fallback) { return i < params.size() && params[i] > 0 ? params[i] : fallback; };
    auto& line = grid_[static_cast<size_t>(row_)];
    wrapPending_ = false;
    if (privateMode) {
        if ((final == 'h' || final == 'l') && std::find(params.begin(), params.end(), 1049) != params.end()) {
            const bool on = final == 'h';
            if (on && !alternate_) {
                saved_ = grid_;
                savedRow_ = row_;
                savedCol_ = col_;
                for (auto& l : grid_) std::fill(l.begin(), l.end(), Cell{});
                alternate_ = true;
            } else if (!on && alternate_) {
                grid_ = saved_;
                saved_.clear();
                row_ = savedRow_;
                col_ = savedCol_;
                alternate_ = false;
            }
        }
        return;
    }
    switch (final) {
        case 'A': row_ = std::max(row_ - arg(0, 1), 0); break;
        case 'B': row_ = std::min(row_ + arg(0, 1), rows_ - 1); break;
        case 'C': col_ = std::min(col_ + arg(0, 1), cols_ - 1); break;
        case 'D': col_ = std::max(col_ - arg(0, 1), 0); break;
        case 'E': row_ = std::min(row_ + arg(0, 1), rows_ - 1); col_ = 0; break;
        case 'F': row_ = std::max(row_ - arg(0, 1), 0); col_ = 0; break;
        case 'G':
        case '`': col_ = std::clamp(arg(0, 1) - 1, 0, cols_ - 1); break;
        case 'd': row_ = std::clamp(arg(0, 1) - 1, 0, rows_ - 1); break;
        case 'H':
        case 'f':
            row_ = std::clamp(arg(0, 1) - 1, 0, rows_ - 1);
            col_ = std::clamp(arg(1, 1) - 1, 0, cols_ - 1);
            break;
        case 'J': {
            const int mode = params.empty() ? 0 : params[0];
            for (int r = 0; r < rows_; ++r) {
                auto& l = grid_[static_cast<size_t>(r)];
                for (int c = 0; c < cols_; ++c) {
                    const bool after = r > row_ || (r == row_ && c >= col_);
                    if (mode >= 2 || (mode == 0 && after) || (mode == 1 && !after) || (mode == 1 && r == row_ && c == col_))
                        l[static_cast<size_t>(c)] = Blank();
                }
            }
            break;
        }
        case 'K': {
            const int mode = params.empty() ? 0 : params[0];
            for (int c = 0; c < cols_; ++c)
                if (mode == 2 || (mode == 0 && c >= col_) || (mode == 1 && c <= col_)) line[static_cast<size_t>(c)] = Blank();
            break;
        }
        case 'X':
            for (int c = col_; c < std::min(cols_, col_ + arg(0, 1)); ++c) line[static_cast<size_t>(c)] = Blank();
            break;
        case '@':
            for (int n = 0; n < arg(0, 1); ++n) {
                line.insert(line.begin() + col_, Blank());
                line.pop_back();
            }
            break;
        case 'P':
            for (int n = 0; n < arg(0, 1); ++n) {
                line.erase(line.begin() + col_);
                line.push_back(Blank());
            }
            break;
        case 'L':
            if (row_ >= top_ && row_ <= bottom_) ScrollDown(row_, bottom_, arg(0, 1));
            break;
        case 'M':
            if (row_ >= top_ && row_ <= bottom_) ScrollUp(row_, bottom_, arg(0, 1));
            break;
        case 'S': ScrollUp(top_, bottom_, arg(0, 1)); break;
        case 'T': ScrollDown(top_, bottom_, arg(0, 1)); break;
        case 'b':
            for (int n = 0; n < arg(0, 1); ++n) Print(last_);
            break;
        case 'm': Sgr(params); break;
        case 'r':
            top_ = std::clamp(arg(0, 1) - 1, 0, rows_ - 1);
            bottom_ = std::clamp(arg(1, rows_) - 1, top_, rows_ - 1);
            row_ = 0;
            col_ = 0;
            break;
        default: break;
    }
}

void VtScreen::Feed(std::string_view bytes) {
    pending_.append(bytes);
    const std::string& in = pending_;
    size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b == 0x1B) {
            if (i + 1 >= in.size()) break;
            const char kind = in[i + 1];
            if (kind == '[') {
                size_t j = i + 2;
                bool privateMode = false;
                if (j < in.size() && (in[j] == '?' || in[j] == '>' || in[j] == '=')) {
                    privateMode = true;
                    ++j;
                }
                std::vector<int> params;
                int value = -1;
                while (j < in.size() && ((in[j] >= '0' && in[j] <= '9') || in[j] == ';' || in[j] == ':')) {
                    if (in[j] == ';' || in[j] == ':') {
                        params.push_back(value < 0 ? 0 : value);
                        value = -1;
                    } else {
                        value = (value < 0 ? 0 : value * 10) + (in[j] - '0');
                    }
                    ++j;
                }
                while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2F) ++j;  // intermediates
                if (j >= in.size()) break;
                if (value >= 0 || !params.empty()) params.push_back(value < 0 ? 0 : value);
                Csi(in[j], params, privateMode);
                i = j + 1;
            } else if (kind == ']') {
                size_t j = i + 2;
                while (j < in.size() && in[j] != '\a' && !(in[j] == 0x1B && j + 1 < in.size() && in[j + 1] == '\\')) ++j;
                if (j >= in.size() || (in[j] == 0x1B && j + 1 >= in.size())) break;
                i = j + (in[j] == '\a' ? 1 : 2);
            } else if (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '#') {
                if (i + 2 >= in.size()) break;
                i += 3;
            } else {
                switch (kind) {
                    case '7': savedRow_ = row_; savedCol_ = col_; break;
                    case '8': row_ = savedRow_; col_ = savedCol_; wrapPending_ = false; break;
                    case 'M': ReverseLineFeed(); break;
                    case 'D': LineFeed(); break;
                    case 'E': col_ = 0; LineFeed(); break;
                    case 'c': *this = VtScreen(rows_, cols_); return;
                    default: break;
                }
                i += 2;
            }
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            switch (b) {
                case '\r': col_ = 0; wrapPending_ = false; break;
                case '\n':
                case '\v':
                case '\f': LineFeed(); wrapPending_ = false; break;
                case '\b': col_ = std::max(0, col_ - 1); wrapPending_ = false; break;
                case '\t': col_ = std::min(cols_ - 1, (col_ / 8 + 1) * 8); break;
                default: break;
            }
            ++i;
            continue;
        }
        // A UTF-8 character.
        size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (i + length > in.size()) break;
        char32_t ch = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) ch = (ch << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        Print(ch);
        i += length;
    }
    pending_.erase(0, i);
}

std::string VtScreen::Row(int row) const {
    std::string out;
    for (const Cell& cell : grid_[static_cast<size_t>(row)]) AppendUtf8(out, cell.ch);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string VtScreen::Text() const {
    std::string out;
    for (int r = 0; r < rows_; ++r) out += Row(r) + "\n";
    return out;
}

std::optional<std::pair<int, int>> VtScreen::Find(std::string_view text) const {
    for (int r = 0; r < rows_; ++r) {
        // Columns count characters, not bytes.
        std::string line;
        std::vector<int> columnOf;
        for (int c = 0; c < cols_; ++c) {
            AppendUtf8(line, grid_[static_cast<size_t>(r)][static_cast<size_t>(c)].ch);
            columnOf.resize(line.size(), c);
        }
        const size_t at = line.find(text);
        if (at != std::string::npos) return std::make_pair(r, columnOf[at]);
    }
    return std::nullopt;
}

bool VtScreen::Reverse(int row, int col) const { return grid_[static_cast<size_t>(row)][static_cast<size_t>(col)].reverse; }
bool VtScreen::Dim(int row, int col) const { return grid_[static_cast<size_t>(row)][static_cast<size_t>(col)].dim; }

std::set<std::pair<int, int>> VtScreen::ReverseCells() const {
    std::set<std::pair<int, int>> cells;
    for (int r = 0; r < rows_; ++r)
        for (int c = 0; c < cols_; ++c)
            if (Reverse(r, c)) cells.emplace(r, c);
    return cells;
}

}  // namespace vctest

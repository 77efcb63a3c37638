// Key map (also in the README):
//
// | Terminal key                                  | Record                   | 3270 key |
// |-----------------------------------------------|--------------------------|----------|
// | Enter, keypad Enter                           | '3' 10                   | ENTER |
// | F1-F10, F11, F12                              | '1' 1-10, 91, 92         | PF1-PF12 |
// | Shift-F1, F2; Shift-F3-F10; Shift-F11, F12    | '1' 61, 62; 13-20; 93, 94| PF13-PF24 |
// | Alt-1/Page Up, Alt-2/Page Down, Alt-3         | '1' 71, 72, 73           | PA1-PA3 |
// | Esc alone, Ctrl-C                             | '1' 65                   | CLEAR |
// | End; Ctrl-U                                   | '1' 54; 56               | erase EOF; erase input |
// | Ctrl-R                                        | '1' 53                   | reset |
// | Ctrl-P                                        | '1' 116                  | print |
// | Tab, Shift-Tab, Home, Ctrl-J                  | '1' 47, 48, 46, 41       | tab, back tab, home, new line |
// | Left, Right, Up, Down; Backspace              | '1' 42-45; 49            | cursor moves; cursor left |
// | Insert, Delete                                | '1' 51, 52               | insert mode, delete |
// | Ctrl-T, Ctrl-Y                                | '1' 119, 120             | status toggle, status mode |
// | printable character                           | '3' its ISO-8859-1 byte; double-byte: '4' its CP932 pair | data |
// | anything else                                 | '3' X'00'                | refused |
#include "platform/screen/curses_screen.h"

// Must stand before curses.h: otherwise curses defines clear, refresh, beep and others as macros,
// which would rewrite the device methods of the same names below.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace qrv {

namespace {

KeyRecord fn(uint8_t code) { return KeyRecord{kKeyFunction, code, 0}; }
KeyRecord refused() { return KeyRecord{kKeyCharacter, 0, 0}; }

}  // namespace

KeyRecord map_lone_escape() { return fn(65); }

KeyRecord map_key(const KeyEvent& ev, bool alt, bool double_byte) {
  // Alt is settled first, so that Alt with a function key or a letter is refused instead of acting
  // as the plain key. For Alt-2 the sum is 71 + '2' - '1' = 72.
  if (alt) {
    if (!ev.key_code && ev.value >= '1' && ev.value <= '3') {
      return fn(static_cast<uint8_t>(71 + ev.value - '1'));
    }
    return refused();
  }
  if (ev.key_code) {
    int k = static_cast<int>(ev.value);
    // curses numbers the function keys in one run, so a difference gives the code: KEY_F(5) yields
    // 5, and further down KEY_F(15) yields 13 and KEY_F(22) yields 20.
    if (k >= KEY_F(1) && k <= KEY_F(10)) return fn(static_cast<uint8_t>(k - KEY_F(0)));
    if (k == KEY_F(11)) return fn(91);
    if (k == KEY_F(12)) return fn(92);
    if (k == KEY_F(13)) return fn(61);
    if (k == KEY_F(14)) return fn(62);
    if (k >= KEY_F(15) && k <= KEY_F(22)) return fn(static_cast<uint8_t>(13 + k - KEY_F(15)));
    if (k == KEY_F(23)) return fn(93);
    if (k == KEY_F(24)) return fn(94);
    switch (k) {
      case KEY_ENTER: return KeyRecord{kKeyCharacter, 10, 0};
      case KEY_PPAGE: return fn(71);
      case KEY_NPAGE: return fn(72);
      case KEY_END: return fn(54);
      case KEY_BTAB: return fn(48);
      case KEY_HOME: return fn(46);
      case KEY_LEFT: return fn(42);
      case KEY_RIGHT: return fn(43);
      case KEY_UP: return fn(44);
      case KEY_DOWN: return fn(45);
      case KEY_BACKSPACE: return fn(49);
      case KEY_IC: return fn(51);
      case KEY_DC: return fn(52);
      default: return refused();
    }
  }
  uint32_t c = ev.value;
  switch (c) {
    // Enter and Ctrl-J differ only because start() calls nonl(); with newline translation on,
    // Enter would arrive as '\n' and act as new line.
    case '\r': return KeyRecord{kKeyCharacter, 10, 0};
    case 0x03: return fn(65);    // Ctrl-C
    case 0x15: return fn(56);    // Ctrl-U
    case 0x12: return fn(53);    // Ctrl-R
    case 0x10: return fn(116);   // Ctrl-P
    case '\t': return fn(47);
    case '\n': return fn(41);    // Ctrl-J
    case 0x7F: case 0x08: return fn(49);
    case 0x14: return fn(119);   // Ctrl-T
    case 0x19: return fn(120);   // Ctrl-Y
    default: break;
  }
  // On a double-byte device X'A0'-X'FF' goes to the pair lookup first, since some of these
  // characters have a CP932 pair: the multiplication sign U+00D7 is X'817E'. Those without one,
  // such as U+00E9, fall back to their single byte afterwards.
  if ((c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF && !double_byte)) {
    return KeyRecord{kKeyCharacter, static_cast<uint8_t>(c), 0};
  }
  if (double_byte && c >= 0x80) {
    uint8_t lead, trail;
    if (to_double_byte(static_cast<wchar_t>(c), &lead, &trail)) {
      return KeyRecord{kKeyDoubleByte, lead, trail};
    }
    if (c >= 0xA0 && c <= 0xFF) return KeyRecord{kKeyCharacter, static_cast<uint8_t>(c), 0};
  }
  return refused();
}

CursesLook map_attribute(uint8_t pc, int colors) {
  // PC colour order: black, blue, green, cyan, red, magenta, brown, white.
  static const int kCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                 COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};
  CursesLook look;
  int fg = pc & 0x07;
  bool bright = (pc & 0x08) != 0;
  int bg = (pc >> 4) & 0x07;
  if (pc & 0x80) look.attrs |= A_BLINK;
  // Without colour only contrast is left: a background other than black becomes reverse video, and
  // -1 stands for no colour number. X'70' gives A_REVERSE, X'0A' gives A_BOLD.
  if (colors <= 0) {
    if (bg != 0) look.attrs |= A_REVERSE;
    if (bright) look.attrs |= A_BOLD;
    look.foreground = -1;
    look.background = -1;
    return look;
  }
  look.foreground = kCurses[fg];
  look.background = kCurses[bg];
  if (bright) {
    // With 16 colours the bright shades are numbers 8-15, so X'0C' becomes 1 + 8 = 9. With fewer,
    // bold stands for brightness and the number stays 1.
    if (colors >= 16) {
      look.foreground += 8;
    } else {
      look.attrs |= A_BOLD;
    }
  }
  return look;
}

wchar_t cell_character(uint8_t b) {
  if (b < 0x20 || b == 0x7F || (b >= 0x80 && b <= 0x9F)) return L' ';
  return static_cast<wchar_t>(b);
}

namespace {

// One conversion of `in` through iconv from `from` to `to`; false when it fails.
bool convert(const char* to, const char* from, const char* in, size_t in_len, char* out,
             size_t* out_len) {
  // *out_len holds the room in `out` on entry and the bytes written on success; a failure leaves
  // it alone. The converter lives for one call, so no conversion state passes to the next.
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char* ip = const_cast<char*>(in);
  size_t il = in_len;
  char* op = out;
  size_t ol = *out_len;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || il != 0) return false;
  *out_len = *out_len - ol;
  return true;
}

}  // namespace

wchar_t double_byte_character(uint8_t lead, uint8_t trail) {
  char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
  // Room for two characters lets two single-byte characters convert to 8 bytes and be turned away
  // by n != 4. Naming the byte order keeps a byte-order mark out of the result.
  uint32_t out[2] = {0, 0};
  size_t n = sizeof(out);
  if (!convert("UTF-32LE", "CP932", in, 2, reinterpret_cast<char*>(out), &n) || n != 4) {
    return 0;
  }
  return static_cast<wchar_t>(out[0]);
}

bool to_double_byte(wchar_t c, uint8_t* lead, uint8_t* trail) {
  uint32_t in = static_cast<uint32_t>(c);
  char out[4];
  size_t n = sizeof(out);
  // Only a two-byte result counts: U+3042 gives X'82' X'A0', while an ASCII letter or half-width
  // katakana converts to one byte and is answered false, with *lead and *trail untouched.
  if (!convert("CP932", "UTF-32LE", reinterpret_cast<const char*>(&in), 4, out, &n) ||
      n != 2) {
    return false;
  }
  *lead = static_cast<uint8_t>(out[0]);
  *trail = static_cast<uint8_t>(out[1]);
  return true;
}

namespace {

// Set by the signal handler, or by next_event when the terminal has gone, and not cleared
// afterwards: each later wait_key returns the hang-up at once.
std::atomic<bool> g_hang_up{false};
std::atomic<bool> g_open{false};
std::atomic<bool> g_waiting{false};
std::atomic<bool> g_answered{false};  // a key wait has answered the hang-up
SCREEN* g_screen = nullptr;
termios g_saved_modes{};
bool g_have_saved_modes = false;

// In a key wait the signal only sets the flag: the wait answers the hang-up and the program
// ends normally; so do further signals once it has. Anywhere else nothing would look at
// the flag, so the terminal modes are put back (tcsetattr is safe in a handler) and the
// signal takes its default course.
void on_hang_up(int sig) {
  g_hang_up.store(true);
  if (!g_waiting.load() && !g_answered.load()) {
    if (g_have_saved_modes) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_modes);
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

void end_curses() {
  // Runs from the destructor and again at exit; clearing g_screen makes the second call do
  // nothing.
  if (g_screen != nullptr) {
    endwin();
    delscreen(g_screen);
    g_screen = nullptr;
  }
}

class CursesScreen : public ScreenDevice {
 public:
  CursesScreen(bool double_byte, int max_rows, int max_columns)
      : double_byte_(double_byte), max_rows_(max_rows), max_columns_(max_columns) {}

  ~CursesScreen() override {
    end_curses();
    g_open.store(false);
  }

  bool start(std::string* error) {
    // The locale comes before newterm because ncursesw takes the character encoding from it. The
    // terminal modes are saved before curses changes them, so that on_hang_up can put back the
    // original ones.
    std::setlocale(LC_ALL, "");
    g_have_saved_modes = tcgetattr(STDIN_FILENO, &g_saved_modes) == 0;
    g_screen = newterm(nullptr, stdout, stdin);
    if (g_screen == nullptr) {
      *error = "the terminal cannot be opened (TERM not known?)";
      return false;
    }
    static bool registered = false;
    if (!registered) {
      std::atexit(end_curses);
      registered = true;
    }
    set_term(g_screen);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    set_escdelay(50);
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) == 0) {
      t.c_iflag &= ~static_cast<tcflag_t>(IXON);
      tcsetattr(STDIN_FILENO, TCSANOW, &t);
      def_prog_mode();
    }
    if (has_colors()) {
      start_color();
      colors_ = COLORS;
    }
    struct sigaction sa {};
    // sa_flags stays 0: without SA_RESTART a signal interrupts a blocking call, so a key wait can
    // notice the flag before its time-out ends.
    sa.sa_handler = on_hang_up;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A mask inherited from the starting process must not hold the hang-up back.
    sigset_t hang_up;
    sigemptyset(&hang_up);
    sigaddset(&hang_up, SIGHUP);
    sigaddset(&hang_up, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &hang_up, nullptr);
    resize_shadow();
    return true;
  }

  void size(int* rows, int* columns) override {
    // The limits only shrink what is reported, and 0 means no limit: 300 columns become 255, then
    // 132 when max_columns_ is 132. Shadow and drawing keep to the real LINES and COLS.
    int r = LINES, c = COLS;
    if (r > 255) r = 255;
    if (c > 255) c = 255;
    if (max_rows_ > 0 && r > max_rows_) r = max_rows_;
    if (max_columns_ > 0 && c > max_columns_) c = max_columns_;
    *rows = r;
    *columns = c;
  }

  void write(int row, int column, const uint8_t* chars, const uint8_t* attrs, int n) override {
    // An unusable row or a negative column drops the whole call. Cells that fit are also kept in
    // the shadow, from which redraw_all rebuilds the picture after a resize.
    if (row < 0 || row >= shadow_rows_ || column < 0) return;
    for (int i = 0; i < n && column + i < shadow_columns_; ++i) {
      shadow_chars_[row * shadow_columns_ + column + i] = chars[i];
      shadow_attrs_[row * shadow_columns_ + column + i] = attrs[i];
    }
    draw(row, column, chars, attrs, n);
  }

  void clear(uint8_t ch, uint8_t attr) override {
    std::fill(shadow_chars_.begin(), shadow_chars_.end(), ch);
    std::fill(shadow_attrs_.begin(), shadow_attrs_.end(), attr);
    redraw_all();
  }

  void cursor(int row, int column) override {
    cursor_row_ = row;
    cursor_column_ = column;
    move(row, column);
  }

  // The :: is needed: a plain beep() would call this method again without end.
  void beep() override { ::beep(); }

  void refresh() override {
    // Drawing moves the curses cursor, so the remembered position is put back before output.
    move(cursor_row_, cursor_column_);
    wnoutrefresh(stdscr);
    doupdate();
  }

  void set_up(uint16_t value) override { timeout_tenths_ = value; }

  KeyRecord wait_key() override {
    // The destructor drops the flag on every return path. The flag must be up before g_hang_up is
    // first read: a signal before that takes its default course, a later one leaves g_hang_up for
    // this loop to find.
    struct Waiting {
      Waiting() { g_waiting.store(true); }
      ~Waiting() { g_waiting.store(false); }
    } waiting;
    for (;;) {
      if (g_hang_up.load()) return hang_up();
      KeyEvent ev;
      int got = next_event(static_cast<int>(timeout_tenths_) * 100, &ev);
      if (got == 0) {
        // next_event also returns 0 when a signal broke the wait or the terminal went, so the flag
        // decides between hang-up and time-out.
        if (g_hang_up.load()) return hang_up();
        return KeyRecord{kKeyNone, kNoKeyTimeout, 0};
      }
      // A resize is dealt with here and not given to the caller; the wait then starts over with
      // the full time-out.
      if (ev.key_code && ev.value == static_cast<uint32_t>(KEY_RESIZE)) {
        redraw_all();
        refresh();
        continue;
      }
      if (!ev.key_code && ev.value == 27) {
        KeyEvent next;
        if (next_event(50, &next) == 0) return map_lone_escape();
        return map_key(next, true, double_byte_);
      }
      return map_key(ev, false, double_byte_);
    }
  }

  bool key_waiting() override {
    if (pending_) return true;
    KeyEvent ev;
    if (next_event(0, &ev) == 0) return false;
    // Looking for a key already takes it from curses, so it is held for the following next_event
    // call.
    pending_ = true;
    pending_event_ = ev;
    return true;
  }

  KeyRecord read_key() override { return wait_key(); }

  uint8_t shift_status() override { return 0; }  // a terminal cannot report lock keys

 private:
  static KeyRecord hang_up() {
    g_answered.store(true);
    return KeyRecord{kKeyNone, kNoKeyHangUp, 0};
  }

  // 1 with an event, 0 after `ms` without one (-1 waits without end).
  int next_event(int ms, KeyEvent* ev) {
    if (pending_) {
      pending_ = false;
      *ev = pending_event_;
      return 1;
    }
    timeout(ms);
    wint_t w = 0;
    int r = get_wch(&w);
    if (r == ERR) {
      // No key: a time-out, a signal, or the terminal has gone (end of input).
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // The zero time-out only asks for the state. A lost terminal sets the same flag as a signal;
      // without this it would look like an endless run of time-outs.
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        g_hang_up.store(true);
      }
      return 0;
    }
    ev->key_code = r == KEY_CODE_YES;
    ev->value = static_cast<uint32_t>(w);
    return 1;
  }

  void resize_shadow() {
    shadow_rows_ = LINES;
    shadow_columns_ = COLS;
    shadow_chars_.assign(static_cast<size_t>(shadow_rows_) * shadow_columns_, 0);
    shadow_attrs_.assign(static_cast<size_t>(shadow_rows_) * shadow_columns_, 0);
  }

  void redraw_all() {
    // The row width may have changed, so cells move by row and column: going from 80 to 100
    // columns, the start of row 1 moves from index 80 to index 100. Cells outside the new size are
    // dropped from the shadow.
    if (LINES != shadow_rows_ || COLS != shadow_columns_) {
      std::vector<uint8_t> oc = shadow_chars_, oa = shadow_attrs_;
      int orows = shadow_rows_, ocols = shadow_columns_;
      resize_shadow();
      for (int r = 0; r < orows && r < shadow_rows_; ++r) {
        for (int c = 0; c < ocols && c < shadow_columns_; ++c) {
          shadow_chars_[r * shadow_columns_ + c] = oc[r * ocols + c];
          shadow_attrs_[r * shadow_columns_ + c] = oa[r * ocols + c];
        }
      }
    }
    erase();
    for (int r = 0; r < shadow_rows_; ++r) {
      draw(r, 0, &shadow_chars_[r * shadow_columns_], &shadow_attrs_[r * shadow_columns_],
           shadow_columns_);
    }
  }

  short pair_for(const CursesLook& look) {
    if (colors_ <= 0) return 0;
    int fg = look.foreground, bg = look.background;
    // Pairs are defined on first use. Green on black is 2 * 8 + 0 = 16 and takes pair 17; the one
    // added skips pair 0, which curses keeps for the default colours and which also serves when
    // the terminal has too few pairs.
    int index = fg * 8 + (bg & 7);
    if (index + 1 >= COLOR_PAIRS) return 0;
    short pair = static_cast<short>(index + 1);
    if (!pair_ready_[index]) {
      init_pair(pair, static_cast<short>(fg), static_cast<short>(bg));
      pair_ready_[index] = true;
    }
    return pair;
  }

  void draw(int row, int column, const uint8_t* chars, const uint8_t* attrs, int n) {
    for (int i = 0; i < n && column + i < COLS; ++i) {
      CursesLook look = map_attribute(attrs[i], colors_);
      short pair = pair_for(look);
      wchar_t text[2] = {cell_character(chars[i]), 0};
      bool pair_drawn = false;
      // A pair is joined only when both bytes are in this call and on the screen; otherwise the
      // lead byte draws as a single character.
      if (double_byte_ && is_double_byte_lead(chars[i]) && i + 1 < n &&
          column + i + 1 < COLS) {
        wchar_t w = double_byte_character(chars[i], chars[i + 1]);
        // The character must be two columns wide to cover both cells, or the rest of the row would
        // shift. If it is not, the lead cell goes blank and the next pass takes the trail byte on
        // its own.
        if (w != 0 && wcwidth(w) == 2) {
          text[0] = w;
          pair_drawn = true;
        } else {
          text[0] = L' ';
        }
      }
      cchar_t cell;
      setcchar(&cell, text, look.attrs, pair, nullptr);
      mvadd_wch(row, column + i, &cell);
      if (pair_drawn) ++i;
    }
  }

  bool double_byte_;
  int max_rows_, max_columns_;
  int colors_ = 0;
  uint16_t timeout_tenths_ = 10;
  int cursor_row_ = 0, cursor_column_ = 0;
  bool pending_ = false;
  KeyEvent pending_event_;
  int shadow_rows_ = 0, shadow_columns_ = 0;
  std::vector<uint8_t> shadow_chars_, shadow_attrs_;
  bool pair_ready_[256] = {};
};

}  // namespace

std::unique_ptr<ScreenDevice> open_curses_screen(bool double_byte, int max_rows,
                                                 int max_columns, std::string* error) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    *error = "standard input and output must be the terminal";
    return nullptr;
  }
  bool expected = false;
  // The exchange tests and claims in one step, so only one of two simultaneous callers goes on to
  // use the globals above.
  if (!g_open.compare_exchange_strong(expected, true)) {
    *error = "the terminal is already open";
    return nullptr;
  }
  auto screen = std::make_unique<CursesScreen>(double_byte, max_rows, max_columns);
  if (!screen->start(error)) {
    g_open.store(false);
    return nullptr;
  }
  return screen;
}

}  // namespace qrv

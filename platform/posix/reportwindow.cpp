/*
 * Turns a caption and a text into a small X11 window with an OK button, and reports when the user
 * dismisses it. The constructor decodes the text, wraps it with the loaded font's widths and keeps
 * the lines as font characters, since both the window's size and its later drawing depend on them.
 * Nothing is painted at creation: text and label appear when the server's Expose events reach
 * Handle, so the caller must pass on the events Owns claims. Handle keeps the button's pressed
 * state between events and answers true to end the report; the destructor then gives back the
 * server resources.
 */
#include "platform/posix/reportwindow.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Sizes are in pixels. MaxTextWidth limits the wrapped lines, not the window: a full 440 pixel
// line makes a window of 440 + 2 * 16 = 472.
constexpr int Margin = 16;
constexpr int MaxTextWidth = 440;
constexpr int MinWidth = 240;
constexpr int ButtonWidth = 80;
constexpr int ButtonHeight = 26;
// The colours of the main window's desktop: the dialog face, the button and its frame.
constexpr unsigned long FaceColour = 0xF0F0F0;
constexpr unsigned long ButtonColour = 0xE1E1E1;
constexpr unsigned long PressedColour = 0xCCE4F7;
constexpr unsigned long FrameColour = 0x707070;
constexpr unsigned long TextColour = 0x000000;

// Reads the length from the leading one bits: 0xE2 & 0xF0 is 0xE0, so 3. A continuation byte (0x80
// to 0xBF) or anything from 0xF8 up gives 0, which the decoder treats as invalid.
int SequenceLength(unsigned char Lead) {
  if (Lead < 0x80) return 1;
  if ((Lead & 0xE0) == 0xC0) return 2;
  if ((Lead & 0xF0) == 0xE0) return 3;
  if ((Lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Reports carry paths, whose bytes need not be UTF-8 on Linux: a byte that starts no valid
// sequence shows as U+FFFD rather than cutting the text short.
std::u32string DecodeUtf8(const std::string& Text) {
  std::u32string Out;
  for (std::size_t I = 0; I < Text.size();) {
    const auto Lead = static_cast<unsigned char>(Text[I]);
    const int Length = SequenceLength(Lead);
    // The length is checked against the end of the text first, so the loop below cannot read past
    // a sequence that is cut off.
    bool Valid = Length > 0 && I + static_cast<std::size_t>(Length) <= Text.size();
    // The shift leaves the lead's payload bits: for length 3, 0x7F >> 3 is 0x0F. The bytes E2 82
    // AC then give 0x2, 0x82 and finally 0x20AC.
    char32_t Code = Length == 1 ? Lead : Lead & (0x7Fu >> Length);
    for (int K = 1; Valid && K < Length; ++K) {
      const auto Next = static_cast<unsigned char>(Text[I + static_cast<std::size_t>(K)]);
      Valid = (Next & 0xC0) == 0x80;
      Code = (Code << 6) | (Next & 0x3Fu);
    }
    Out += Valid ? Code : U'\uFFFD';
    // After a bad byte only that byte is skipped, so the next one gets its own chance as a lead:
    // E2 41 gives U+FFFD and then 'A'.
    I += Valid ? static_cast<std::size_t>(Length) : 1;
  }
  return Out;
}

// A character the font has no glyph for shows as '?'.
std::vector<XChar2b> ToFontChars(const std::u32string& Text, const XFontStruct* Font) {
  std::vector<XChar2b> Out;
  Out.reserve(Text.size());
  for (char32_t C : Text) {
    // The font is indexed by row and column: U+20AC becomes row 0x20, column 0xAC. A code above
    // 0xFFFF has no such pair and fails the test below, so the narrowing casts lose nothing.
    unsigned Byte1 = C >> 8, Byte2 = C & 0xFF;
    const bool Known =
        C <= 0xFFFF &&
        (!Font || (Byte1 >= Font->min_byte1 && Byte1 <= Font->max_byte1 &&
                   Byte2 >= Font->min_char_or_byte2 && Byte2 <= Font->max_char_or_byte2));
    if (!Known) Byte1 = 0, Byte2 = '?';
    Out.push_back({static_cast<unsigned char>(Byte1), static_cast<unsigned char>(Byte2)});
  }
  return Out;
}

int Width(const XFontStruct* Font, const std::vector<XChar2b>& Chars) {
  // With no font information, each character is taken as 6 pixels wide; the drawing code assumes
  // 10 above and 3 below the baseline to match.
  if (!Font) return 6 * static_cast<int>(Chars.size());
  return XTextWidth16(const_cast<XFontStruct*>(Font), Chars.data(), static_cast<int>(Chars.size()));
}

// A font with Unicode glyphs where the server has one; "fixed" is built into every X server.
XFontStruct* LoadFont(Display* Connection, bool* Own) {
  for (const char* Name : {"-misc-fixed-medium-r-semicondensed--13-*-*-*-*-*-iso10646-1",
                           "-misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1", "fixed"}) {
    if (XFontStruct* Font = XLoadQueryFont(Connection, Name)) {
      *Own = true;
      return Font;
    }
  }
  *Own = false;
  // The structure queried from a graphics context carries that context's id in fid, not a font's.
  // Own stays false so that the constructor does not set it as a font and the destructor does not
  // unload it.
  return XQueryFont(Connection, XGContextFromGC(DefaultGC(Connection, DefaultScreen(Connection))));
}

void SetUtf8Property(Display* Connection, Window W, const char* Name, const std::string& Value) {
  XChangeProperty(Connection, W, XInternAtom(Connection, Name, False),
                  XInternAtom(Connection, "UTF8_STRING", False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(Value.data()),
                  static_cast<int>(Value.size()));
}

}  // namespace

void SetPidProperty(Display* Connection, Window W) {
  // A process number means something only on its own machine, so window managers read
  // _NET_WM_PID together with WM_CLIENT_MACHINE.
  char Host[256] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so even a truncated name
  // ends in a zero for strlen.
  if (gethostname(Host, sizeof Host - 1) == 0) {
    XTextProperty Machine{reinterpret_cast<unsigned char*>(Host), XA_STRING, 8, std::strlen(Host)};
    XSetWMClientMachine(Connection, W, &Machine);
  }
  // Format 32 properties are passed as longs, whatever the size of a long.
  const long Pid = static_cast<long>(getpid());
  XChangeProperty(Connection, W, XInternAtom(Connection, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&Pid), 1);
}

std::vector<std::u32string> WrapText(const std::u32string& Text, int MaxWidth,
                                     const std::function<int(const std::u32string&)>& Width) {
  std::vector<std::u32string> Lines;
  std::size_t ParagraphStart = 0;
  for (;;) {
    // A search that finds nothing gives npos, which min turns into the end of the text. Empty text
    // therefore still yields one empty line, and a final line break yields an empty last line.
    const std::size_t ParagraphEnd = std::min(Text.find(U'\n', ParagraphStart), Text.size());
    const std::u32string Paragraph = Text.substr(ParagraphStart, ParagraphEnd - ParagraphStart);
    std::u32string Line;
    for (std::size_t WordStart = 0;;) {
      const std::size_t WordEnd = std::min(Paragraph.find(U' ', WordStart), Paragraph.size());
      std::u32string Word = Paragraph.substr(WordStart, WordEnd - WordStart);
      // Repeated spaces produce empty words, which keeps the spacing inside a line, while spaces
      // at the start of a paragraph vanish because Line is still empty.
      const std::u32string Joined = Line.empty() ? Word : Line + U' ' + Word;
      if (Width(Joined) <= MaxWidth) {
        Line = Joined;
      } else {
        if (!Line.empty()) Lines.push_back(Line);
        // Fit starts at 1, so each pass removes a character even if that one is too wide, and the
        // loop ends. With one unit per character and MaxWidth 4, "ab cdefghij" gives "ab", "cdef"
        // and "ghij"; the last piece stays in Line, so later words can join it.
        while (Word.size() > 1 && Width(Word) > MaxWidth) {
          std::size_t Fit = 1;
          while (Fit + 1 < Word.size() && Width(Word.substr(0, Fit + 1)) <= MaxWidth) ++Fit;
          Lines.push_back(Word.substr(0, Fit));
          Word.erase(0, Fit);
        }
        Line = Word;
      }
      if (WordEnd >= Paragraph.size()) break;
      WordStart = WordEnd + 1;
    }
    Lines.push_back(Line);
    if (ParagraphEnd >= Text.size()) break;
    ParagraphStart = ParagraphEnd + 1;
  }
  return Lines;
}

TReportWindow::TReportWindow(Display* Connection, Window Owner, const std::string& Caption,
                             const std::string& Text)
    : connection_(Connection), text_(Text) {
  // The font comes first, because wrapping, line height and window size are all measured with it.
  font_ = LoadFont(connection_, &ownFont_);
  for (const auto& Line : WrapText(DecodeUtf8(Text), MaxTextWidth, [&](const std::u32string& Run) {
         return ::Width(font_, ToFontChars(Run, font_));
       }))
    lines_.push_back(ToFontChars(Line, font_));
  const int LineHeight = font_ ? font_->ascent + font_->descent : 13;
  int TextWidth = 0;
  for (const auto& Line : lines_) TextWidth = std::max(TextWidth, ::Width(font_, Line));
  const int WindowWidth = std::max({TextWidth + 2 * Margin, ButtonWidth + 2 * Margin, MinWidth});
  const int TextHeight = LineHeight * static_cast<int>(lines_.size());
  // Two lines of 13 pixels give 16 + 26 + 16 + 26 + 16 = 100.
  const int WindowHeight = Margin + TextHeight + Margin + ButtonHeight + Margin;

  // Over the middle of the main window, as a window manager would place a dialog of it.
  const int ScreenNumber = DefaultScreen(connection_);
  Window Root = RootWindow(connection_, ScreenNumber), Child = 0;
  int X = 0, Y = 0;
  XWindowAttributes OwnerAttributes{};
  if (XGetWindowAttributes(connection_, Owner, &OwnerAttributes) &&
      XTranslateCoordinates(connection_, Owner, Root, 0, 0, &X, &Y, &Child)) {
    X += (OwnerAttributes.width - WindowWidth) / 2;
    Y += (OwnerAttributes.height - WindowHeight) / 2;
  }
  // The lower bound is applied last, so a window larger than the screen starts at 0 and keeps its
  // top left corner visible.
  X = std::max(0, std::min(X, DisplayWidth(connection_, ScreenNumber) - WindowWidth));
  Y = std::max(0, std::min(Y, DisplayHeight(connection_, ScreenNumber) - WindowHeight));

  XSetWindowAttributes Attributes{};
  Attributes.background_pixel = FaceColour;
  // The button does not select key presses, so a key struck with the pointer over it propagates up
  // to this window.
  Attributes.event_mask = ExposureMask | KeyPressMask | StructureNotifyMask;
  window_ = XCreateWindow(connection_, Root, X, Y, static_cast<unsigned>(WindowWidth),
                          static_cast<unsigned>(WindowHeight), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWBackPixel | CWEventMask, &Attributes);
  XStoreName(connection_, window_, Caption.c_str());
  SetUtf8Property(connection_, window_, "_NET_WM_NAME", Caption);
  // A dialog of the main window: kept above it, grouped with it, not in the task list.
  XSetTransientForHint(connection_, window_, Owner);
  Atom Dialog = XInternAtom(connection_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(connection_, window_, XInternAtom(connection_, "_NET_WM_WINDOW_TYPE", False),
                  XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&Dialog), 1);
  char Name[] = "FileProcessor";
  XClassHint ClassHint{Name, Name};
  XSetClassHint(connection_, window_, &ClassHint);
  SetPidProperty(connection_, window_);
  XSizeHints Hints{};
  Hints.flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
  Hints.x = X;
  Hints.y = Y;
  // Equal minimum and maximum sizes ask the window manager not to resize the window; the wrapping
  // and the button's place are computed only once.
  Hints.width = Hints.min_width = Hints.max_width = WindowWidth;
  Hints.height = Hints.min_height = Hints.max_height = WindowHeight;
  XSetWMNormalHints(connection_, window_, &Hints);
  XWMHints WmHints{};
  WmHints.flags = InputHint;
  WmHints.input = True;
  XSetWMHints(connection_, window_, &WmHints);
  protocols_ = XInternAtom(connection_, "WM_PROTOCOLS", False);
  deleteWindow_ = XInternAtom(connection_, "WM_DELETE_WINDOW", False);
  // With this protocol announced, closing the window arrives as a message to Handle. Otherwise a
  // window manager may cut the client's connection, which the main window shares.
  XSetWMProtocols(connection_, window_, &deleteWindow_, 1);

  XSetWindowAttributes ButtonAttributes{};
  ButtonAttributes.background_pixel = ButtonColour;
  ButtonAttributes.border_pixel = FrameColour;
  ButtonAttributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask;
  button_ = XCreateWindow(connection_, window_, (WindowWidth - ButtonWidth) / 2,
                          WindowHeight - Margin - ButtonHeight, ButtonWidth, ButtonHeight, 1,
                          CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixel | CWBorderPixel | CWEventMask, &ButtonAttributes);

  XGCValues Values{};
  Values.foreground = TextColour;
  unsigned long ValueMask = GCForeground;
  if (font_ && ownFont_) {
    Values.font = font_->fid;
    ValueMask |= GCFont;
  }
  gc_ = XCreateGC(connection_, window_, ValueMask, &Values);
  // The button is mapped before its parent, so both become visible together.
  XMapWindow(connection_, button_);
  XMapRaised(connection_, window_);
  XFlush(connection_);
}

TReportWindow::~TReportWindow() {
  XFreeGC(connection_, gc_);
  if (font_) {
    if (ownFont_)
      XFreeFont(connection_, font_);
    else
      XFreeFontInfo(nullptr, font_, 1);
  }
  // Destroying the window also destroys button_, its child.
  XDestroyWindow(connection_, window_);
  XFlush(connection_);
}

bool TReportWindow::Owns(const XEvent& Event) const {
  return Event.xany.window == window_ || Event.xany.window == button_;
}

bool TReportWindow::Handle(const XEvent& Event) {
  switch (Event.type) {
    case Expose:
      // Exposures come in series; count is zero on the last, and one full redraw then covers them
      // all.
      if (Event.xexpose.count == 0) Event.xany.window == button_ ? DrawButton() : DrawText();
      return false;
    case KeyPress: {
      // XLookupKeysym takes a pointer to a non-const event, hence the copy. Index 0 is the key's
      // unshifted symbol, so Shift makes no difference.
      XKeyEvent Key = Event.xkey;
      const KeySym Symbol = XLookupKeysym(&Key, 0);
      return Symbol == XK_Return || Symbol == XK_KP_Enter || Symbol == XK_Escape ||
             Symbol == XK_space;
    }
    case ButtonPress:
      if (Event.xbutton.window != button_ || Event.xbutton.button != Button1) return false;
      // The press grabs the pointer for the button until release, so the release is reported here
      // even from elsewhere, with coordinates relative to the button.
      pressed_ = true;
      XSetWindowBackground(connection_, button_, PressedColour);
      // A new background shows only once the window is cleared, and clearing wipes the label, so
      // it is drawn again.
      XClearWindow(connection_, button_);
      DrawButton();
      return false;
    case ButtonRelease: {
      if (Event.xbutton.window != button_ || !pressed_) return false;
      pressed_ = false;
      XSetWindowBackground(connection_, button_, ButtonColour);
      XClearWindow(connection_, button_);
      DrawButton();
      // A press let go outside the button is a change of mind, as with any push button.
      return Event.xbutton.x >= 0 && Event.xbutton.y >= 0 && Event.xbutton.x < ButtonWidth &&
             Event.xbutton.y < ButtonHeight;
    }
    case ClientMessage:
      return Event.xclient.message_type == protocols_ &&
             static_cast<Atom>(Event.xclient.data.l[0]) == deleteWindow_;
    default:
      return false;
  }
}

void TReportWindow::DrawText() {
  const int Ascent = font_ ? font_->ascent : 10;
  const int LineHeight = font_ ? font_->ascent + font_->descent : 13;
  // X places text by its baseline, so the first line sits one ascent below the margin. Empty lines
  // draw nothing but still take their height.
  int Y = Margin + Ascent;
  for (const auto& Line : lines_) {
    if (!Line.empty())
      XDrawString16(connection_, window_, gc_, Margin, Y, Line.data(),
                    static_cast<int>(Line.size()));
    Y += LineHeight;
  }
  XFlush(connection_);
}

void TReportWindow::DrawButton() {
  const auto Label = ToFontChars(U"OK", font_);
  const int Ascent = font_ ? font_->ascent : 10;
  const int Descent = font_ ? font_->descent : 3;
  // Centres the label around its baseline: with ascent 10 and descent 3, (26 + 10 - 3) / 2 = 16,
  // so the text spans 6 to 19 of the 26 pixels.
  XDrawString16(connection_, button_, gc_, (ButtonWidth - ::Width(font_, Label)) / 2,
                (ButtonHeight + Ascent - Descent) / 2, Label.data(),
                static_cast<int>(Label.size()));
  XFlush(connection_);
}

// The window module: the main window and the report dialog with GTK 3 (see gtkview.h). Built
// as a shared module of its own, so that only it links GTK.

#include "platform/posix/gtkview.h"

#include <dlfcn.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace fp {

// The program's icon, app/FileProcessor.ico, embedded by the build.
extern "C" const unsigned char FileProcessorIcon[];
extern "C" const std::size_t FileProcessorIconSize;

namespace {

const TGtkEvents* Events = nullptr;
GtkWidget* MainWindow = nullptr;
GtkWidget* Report = nullptr;
std::vector<GtkWidget*> ReportLabels;
std::vector<GMainLoop*> Loops;
// Set once the display has gone: nothing may touch the toolkit after that.
bool Lost = false;

void QuitAll() {
  for (GMainLoop* Loop : Loops) g_main_loop_quit(Loop);
}

#ifdef GDK_WINDOWING_X11
using TExitHandler = void (*)(Display*, void*);
using TSetExitHandler = void (*)(Display*, TExitHandler, void*);

// Xlib calls exit() once its I/O error handler returns, and GDK's own handler calls _exit():
// either would end the program from inside a library call, with a store half done. Where Xlib
// lets the exit be replaced (libX11 1.7 and later), both return, the loop is left and the
// program runs the same shutdown as for a closed window. The connection is marked dead by
// then, and Xlib answers later calls on it without touching it.
void NoExit(Display*, void*) {}

bool CanReturn = false;

int DisplayLost(Display*) {
  if (!Lost) {
    Lost = true;
    QuitAll();
    Events->DisplayLost(CanReturn);
  }
  return 0;
}

void HandleLostDisplay(GdkDisplay* Display) {
  if (!GDK_IS_X11_DISPLAY(Display)) return;
  XSetIOErrorHandler(DisplayLost);
  // Looked up rather than linked, so that the module still loads with an older libX11.
  if (auto Set = reinterpret_cast<TSetExitHandler>(dlsym(RTLD_DEFAULT, "XSetIOErrorExitHandler"))) {
    Set(gdk_x11_display_get_xdisplay(Display), NoExit, nullptr);
    CanReturn = true;
  }
}
#else
void HandleLostDisplay(GdkDisplay*) {}
#endif

// Wayland and others: GDK says that the display closed.
void DisplayClosed(GdkDisplay*, gboolean, gpointer) {
  if (Lost) return;
  Lost = true;
  QuitAll();
  Events->DisplayLost(true);
}

gboolean Readable(gint Fd, GIOCondition, gpointer) {
  Events->Readable(Fd);
  return G_SOURCE_CONTINUE;
}

gboolean Tick(gpointer) {
  if (!Lost) Events->Tick();
  return G_SOURCE_CONTINUE;
}

GdkPixbuf* LoadImage(const unsigned char* Bytes, std::size_t Size) {
  GdkPixbufLoader* Loader = gdk_pixbuf_loader_new();
  GdkPixbuf* Image = nullptr;
  if (gdk_pixbuf_loader_write(Loader, Bytes, Size, nullptr) &&
      gdk_pixbuf_loader_close(Loader, nullptr)) {
    Image = gdk_pixbuf_loader_get_pixbuf(Loader);
    if (Image) g_object_ref(Image);
  } else {
    gdk_pixbuf_loader_close(Loader, nullptr);
  }
  g_object_unref(Loader);
  return Image;
}

std::uint32_t Little(const unsigned char* At, int Bytes) {
  std::uint32_t Value = 0;
  for (int I = Bytes - 1; I >= 0; --I) Value = (Value << 8) | At[I];
  return Value;
}

// Every size the icon file holds (16 to 256 pixels), so that the desktop takes the one that fits
// its scale: GDK's ICO loader gives back only one image of a file, so each is loaded as a file of
// its own.
GList* ProgramIcons() {
  GList* Icons = nullptr;
  const unsigned char* Icon = FileProcessorIcon;
  const std::size_t Count = FileProcessorIconSize >= 6 ? Little(Icon + 4, 2) : 0;
  for (std::size_t I = 0; I < Count && 6 + 16 * (I + 1) <= FileProcessorIconSize; ++I) {
    const unsigned char* Entry = Icon + 6 + 16 * I;
    const std::size_t Size = Little(Entry + 8, 4), Offset = Little(Entry + 12, 4);
    if (Offset > FileProcessorIconSize || Size > FileProcessorIconSize - Offset) continue;
    // A PNG image (the large sizes) loads as it is; GDK's ICO loader takes only bitmaps.
    static const unsigned char Png[] = {0x89, 'P', 'N', 'G'};
    if (Size >= 8 && std::equal(Png, Png + 4, Icon + Offset)) {
      if (GdkPixbuf* Image = LoadImage(Icon + Offset, Size)) Icons = g_list_append(Icons, Image);
      continue;
    }
    std::vector<unsigned char> One(Icon, Icon + 6);
    One[4] = 1, One[5] = 0;
    One.insert(One.end(), Entry, Entry + 12);
    // The image follows the one entry, at offset 22.
    One.insert(One.end(), {static_cast<unsigned char>(22), 0, 0, 0});
    One.insert(One.end(), Icon + Offset, Icon + Offset + Size);
    if (GdkPixbuf* Image = LoadImage(One.data(), One.size())) Icons = g_list_append(Icons, Image);
  }
  return Icons;
}

gboolean MainDeleted(GtkWidget*, GdkEvent*, gpointer) {
  // The program decides: its shutdown runs first, then it destroys the window.
  Events->CloseAsked();
  return TRUE;
}

void ReportGone() {
  Report = nullptr;
  ReportLabels.clear();
}

void ReportAnswered(GtkDialog* Dialog, gint, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(Dialog));
  ReportGone();
  Events->ReportDismissed();
}

GtkWidget* ReportLabel(const char* Text) {
  GtkWidget* Label = gtk_label_new(Text);
  gtk_label_set_line_wrap(GTK_LABEL(Label), TRUE);
  // Paths have no spaces to break at.
  gtk_label_set_line_wrap_mode(GTK_LABEL(Label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(Label), 60);
  gtk_label_set_selectable(GTK_LABEL(Label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(Label), 0);
  ReportLabels.push_back(Label);
  return Label;
}

bool ViewOpen(const TGtkEvents* Given) {
  Events = Given;
  g_set_prgname("FileProcessor");
  g_set_application_name("File Processor");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GdkDisplay* Display = gdk_display_get_default();
  HandleLostDisplay(Display);
  g_signal_connect(Display, "closed", G_CALLBACK(DisplayClosed), nullptr);
  if (GList* Icons = ProgramIcons()) {
    gtk_window_set_default_icon_list(Icons);
    g_list_free_full(Icons, g_object_unref);
  }
  g_timeout_add_seconds(1, Tick, nullptr);
  return true;
}

void ViewCreateMain(const char* Title, int Left, int Top, int Width, int Height) {
  if (Lost) return;
  MainWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(MainWindow), Title);
  // Sizes in GTK are at 96 dots per inch already; the desktop's scale multiplies them.
  gtk_window_set_default_size(GTK_WINDOW(MainWindow), Width, Height);
  gtk_window_move(GTK_WINDOW(MainWindow), Left, Top);
  g_signal_connect(MainWindow, "delete-event", G_CALLBACK(MainDeleted), nullptr);
  gtk_widget_show_all(MainWindow);
}

void ViewWatch(int Fd) {
  g_unix_fd_add(Fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), Readable, nullptr);
}

void ViewRun() {
  if (Lost) return;
  GMainLoop* Loop = g_main_loop_new(nullptr, FALSE);
  Loops.push_back(Loop);
  g_main_loop_run(Loop);
  Loops.pop_back();
  g_main_loop_unref(Loop);
}

void ViewQuit() {
  if (!Loops.empty()) g_main_loop_quit(Loops.back());
}

void ViewCloseReport() {
  if (Lost || !Report) return;
  gtk_widget_destroy(Report);
  ReportGone();
}

void ViewShowReport(const char* Caption, const char* Heading, const char* const* Texts,
                    std::size_t Count) {
  if (Lost || !MainWindow || Count == 0) return;
  ViewCloseReport();
  // Not modal: the main window stays usable (the user may close it), and stores go on.
  Report = gtk_message_dialog_new(GTK_WINDOW(MainWindow), GTK_DIALOG_DESTROY_WITH_PARENT,
                                  GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", Heading);
  gtk_window_set_title(GTK_WINDOW(Report), Caption);
  GtkWidget* Area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(Report));
  if (Count == 1) {
    // In a label of its own, like each report of a list; the dialog's heading is hidden below.
    gtk_box_pack_start(GTK_BOX(Area), ReportLabel(Texts[0]), FALSE, FALSE, 0);
  } else {
    // Every report that waited, oldest first, in a list that scrolls once it is taller than a
    // screen's share.
    GtkWidget* List = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    for (std::size_t I = 0; I < Count; ++I) {
      if (I > 0)
        gtk_box_pack_start(GTK_BOX(List), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE,
                           FALSE, 0);
      gtk_box_pack_start(GTK_BOX(List), ReportLabel(Texts[I]), FALSE, FALSE, 0);
    }
    GtkWidget* Scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(Scroll), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(Scroll), TRUE);
    // As wide as its lines would be unwrapped, up to the labels' own limit.
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(Scroll), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(Scroll), 360);
    gtk_container_add(GTK_CONTAINER(Scroll), List);
    gtk_box_pack_start(GTK_BOX(Area), Scroll, TRUE, TRUE, 0);
  }
  gtk_widget_show_all(Area);
  if (Count == 1) {
    // Shown again by show_all, so hidden after it.
    GList* Children = gtk_container_get_children(GTK_CONTAINER(Area));
    for (GList* Child = Children; Child; Child = Child->next)
      if (std::find(ReportLabels.begin(), ReportLabels.end(), Child->data) == ReportLabels.end())
        gtk_widget_hide(GTK_WIDGET(Child->data));
    g_list_free(Children);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(Report), GTK_RESPONSE_OK);
  // On OK, not on a selectable label, which would select its text and scroll the list to it.
  if (GtkWidget* Ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(Report), GTK_RESPONSE_OK))
    gtk_widget_grab_focus(Ok);
  g_signal_connect(Report, "response", G_CALLBACK(ReportAnswered), nullptr);
  gtk_window_present(GTK_WINDOW(Report));
}

void ViewDestroyMain() {
  if (Lost) return;
  ViewCloseReport();
  if (MainWindow) gtk_widget_destroy(MainWindow);
  MainWindow = nullptr;
  // Lets the display see the windows go before the program ends.
  gdk_display_flush(gdk_display_get_default());
}

std::size_t ViewReportCount() { return Report ? ReportLabels.size() : 0; }

const char* ViewReportText(std::size_t Index) {
  return Index < ReportLabels.size() ? gtk_label_get_text(GTK_LABEL(ReportLabels[Index])) : "";
}

int ViewReportMissingGlyphs() {
  int Missing = 0;
  for (GtkWidget* Label : ReportLabels)
    Missing += pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(Label)));
  return Missing;
}

void ViewActOnReport(TGtkReportAction Action) {
  if (!Report) return;
  if (Action == GtkReportOk) {
    GtkWidget* Ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(Report), GTK_RESPONSE_OK);
    if (Ok) gtk_button_clicked(GTK_BUTTON(Ok));
    return;
  }
  // The key as the display would deliver it to the focused dialog.
  GdkWindow* Window = gtk_widget_get_window(Report);
  if (!Window) return;
  GdkEvent* Key = gdk_event_new(GDK_KEY_PRESS);
  Key->key.window = GDK_WINDOW(g_object_ref(Window));
  Key->key.keyval = GDK_KEY_Escape;
  Key->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* Keys = nullptr;
  gint Found = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(Window)),
                                        GDK_KEY_Escape, &Keys, &Found) &&
      Found > 0)
    Key->key.hardware_keycode = static_cast<guint16>(Keys[0].keycode);
  g_free(Keys);
  gdk_event_set_device(
      Key, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_window_get_display(Window))));
  gtk_main_do_event(Key);
  gdk_event_free(Key);
}

const TGtkView View = {GtkViewVersion,  ViewOpen,        ViewCreateMain, ViewWatch,
                       ViewRun,         ViewQuit,        ViewShowReport, ViewCloseReport,
                       ViewDestroyMain, ViewReportCount, ViewReportText, ViewReportMissingGlyphs,
                       ViewActOnReport};

}  // namespace

extern "C" __attribute__((visibility("default"))) const TGtkView* FileProcessorGtkView() {
  return &View;
}

}  // namespace fp

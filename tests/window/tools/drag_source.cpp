// Drags a list of URIs, as text/uri-list, from a small window of its own to a point of the screen,
// the way a file manager would: it moves the pointer with XTest, presses the first button on its own
// window, moves over to the target in steps and releases there. With --leave it moves back to its own
// window before releasing, so the drag enters the target and leaves it without a drop.
//
//   drag_source X Y [--leave] URI...
//
// Exits 0 once the button was released and the toolkit had time to finish the drag.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kSourceX = 1420;
constexpr int kSourceY = 1020;
constexpr int kSourceSize = 120;
constexpr int kSteps = 20;
constexpr guint kStepMs = 50;
// Steps held still at the last point before the release: the toolkit sends a drag's next position only
// once the target has answered the one before, and a release drops at the last position sent, so on a
// busy machine the last point could be skipped.
constexpr int kSettleSteps = 20;

struct Drag {
    Display* display = nullptr;
    int start_x = kSourceX + kSourceSize / 2;
    int start_y = kSourceY + kSourceSize / 2;
    int target_x = 0;
    int target_y = 0;
    bool leave = false;
    std::vector<std::string> uris;
    int step = 0;
};

void move_pointer(Drag& drag, int x, int y) {
    XTestFakeMotionEvent(drag.display, -1, x, y, CurrentTime);
    XFlush(drag.display);
}

void press(Drag& drag, bool down) {
    XTestFakeButtonEvent(drag.display, 1, down ? True : False, CurrentTime);
    XFlush(drag.display);
}

int between(int from, int to, int i) { return from + (to - from) * i / kSteps; }

gboolean next_step(gpointer data) {
    auto& drag = *static_cast<Drag*>(data);
    const int step = drag.step++;
    if (step == 0) {
        move_pointer(drag, drag.start_x, drag.start_y);
    } else if (step == 1) {
        press(drag, true);
    } else if (step <= 1 + kSteps) {
        const int i = step - 1;
        move_pointer(drag, between(drag.start_x, drag.target_x, i), between(drag.start_y, drag.target_y, i));
    } else if (drag.leave && step <= 1 + 2 * kSteps) {
        const int i = step - 1 - kSteps;
        move_pointer(drag, between(drag.target_x, drag.start_x, i), between(drag.target_y, drag.start_y, i));
    } else if (step <= 1 + (drag.leave ? 2 : 1) * kSteps + kSettleSteps) {
        // Held still.
    } else {
        press(drag, false);
        g_timeout_add(1500, [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void provide_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
    auto& drag = *static_cast<Drag*>(data);
    std::vector<gchar*> list;
    for (auto& uri : drag.uris) list.push_back(uri.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(selection, list.data());
}

gboolean start_when_shown(GtkWidget*, GdkEvent*, gpointer data) {
    g_timeout_add(500, [](gpointer drag) -> gboolean {
        g_timeout_add(kStepMs, &next_step, drag);
        return G_SOURCE_REMOVE;
    }, data);
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: drag_source X Y [--leave] URI...\n");
        return 2;
    }
    Drag drag;
    drag.target_x = std::atoi(argv[1]);
    drag.target_y = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--leave") == 0) {
            drag.leave = true;
        } else {
            drag.uris.emplace_back(argv[i]);
        }
    }
    drag.display = XOpenDisplay(nullptr);
    if (!drag.display) {
        std::fprintf(stderr, "drag_source: no X display\n");
        return 2;
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_move(GTK_WINDOW(window), kSourceX, kSourceY);
    gtk_window_set_default_size(GTK_WINDOW(window), kSourceSize, kSourceSize);
    GtkWidget* area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), area);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1,
                        static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
    g_signal_connect(area, "drag-data-get", G_CALLBACK(&provide_uris), &drag);
    g_signal_connect(window, "map-event", G_CALLBACK(&start_when_shown), &drag);
    gtk_widget_show_all(window);
    gtk_main();
    XCloseDisplay(drag.display);
    return 0;
}

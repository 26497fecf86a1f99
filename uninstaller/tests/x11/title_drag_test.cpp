// The title drag on a real X server (Xvfb) beside a minimal window manager that offers
// _NET_WM_MOVERESIZE: the press hands the move to the window manager instead of moving the window
// itself. Without such a manager the title moves the window (pavex_test, offscreen).
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include "own_runtime_dir.h"
#include "title_window.h"

namespace Pavex {
namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, strlen(name), name), nullptr);
    xcb_atom_t atom = XCB_ATOM_NONE;
    if (reply)
        atom = reply->atom;
    free(reply);
    return atom;
}

// Holds the root window's substructure as a window manager does: maps and configures what
// clients ask for, and records the move requests they send.
class MiniWindowManager {
public:
    struct MoveRequest {
        xcb_window_t window;
        uint32_t x, y, direction, button;
    };

    MiniWindowManager() : m_c(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_c))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_generic_error_t* error =
            xcb_request_check(m_c, xcb_change_window_attributes_checked(m_c, m_root, XCB_CW_EVENT_MASK, &mask));
        if (error) {  // another window manager runs
            free(error);
            return;
        }
        m_moveResize = Atom(m_c, "_NET_WM_MOVERESIZE");
        const xcb_atom_t check = Atom(m_c, "_NET_SUPPORTING_WM_CHECK");
        const xcb_atom_t supported[] = {Atom(m_c, "_NET_SUPPORTED"), check, m_moveResize};
        const xcb_window_t checkWindow = xcb_generate_id(m_c);
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, checkWindow, m_root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        for (xcb_window_t w : {m_root, checkWindow})
            xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, w, check, XCB_ATOM_WINDOW, 32, 1, &checkWindow);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, supported[0], XCB_ATOM_ATOM, 32, 3, supported);
        xcb_flush(m_c);
        m_ready = true;
    }
    ~MiniWindowManager() { xcb_disconnect(m_c); }

    bool Ready() const { return m_ready; }

    // Answers every event that has arrived.
    void Pump()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_c)) {
            switch (event->response_type & 0x7f) {
            case XCB_MAP_REQUEST:
                xcb_map_window(m_c, reinterpret_cast<xcb_map_request_event_t*>(event)->window);
                break;
            case XCB_CONFIGURE_REQUEST: {
                const auto* r = reinterpret_cast<xcb_configure_request_event_t*>(event);
                std::vector<uint32_t> values;
                for (const auto& [bit, value] : std::initializer_list<std::pair<uint16_t, uint32_t>>{
                         {XCB_CONFIG_WINDOW_X, uint32_t(r->x)},
                         {XCB_CONFIG_WINDOW_Y, uint32_t(r->y)},
                         {XCB_CONFIG_WINDOW_WIDTH, r->width},
                         {XCB_CONFIG_WINDOW_HEIGHT, r->height}}) {
                    if (r->value_mask & bit)
                        values.push_back(value);
                }
                xcb_configure_window(m_c, r->window,
                                     r->value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                      XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT),
                                     values.data());
                break;
            }
            case XCB_CLIENT_MESSAGE: {
                const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (m->type == m_moveResize) {
                    const uint32_t* d = m->data.data32;
                    moves.push_back({m->window, d[0], d[1], d[2], d[3]});
                }
                break;
            }
            default:
                break;
            }
            free(event);
        }
        xcb_flush(m_c);
    }

    std::vector<MoveRequest> moves;

private:
    xcb_connection_t* m_c;
    xcb_window_t m_root = 0;
    xcb_atom_t m_moveResize = XCB_ATOM_NONE;
    bool m_ready = false;
};

MiniWindowManager* g_wm = nullptr;

TEST(TitleDragX11, WindowManagerMovesTheWindow)
{
    test::TitledWindow titled;
    QWidget& window = titled.window;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        g_wm->Pump();
        return window.windowHandle()->isExposed();
    }));
    const QPoint start = window.pos();

    const QPoint grip(20, 20);
    test::SendMouse(titled.title, QEvent::MouseButtonPress, grip, Qt::LeftButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        g_wm->Pump();
        return !g_wm->moves.empty();
    })) << "no move request reached the window manager";
    ASSERT_EQ(g_wm->moves.size(), 1u);
    const MiniWindowManager::MoveRequest& request = g_wm->moves.front();
    EXPECT_EQ(request.window, window.winId());
    EXPECT_EQ(request.direction, 8u);  // _NET_WM_MOVERESIZE_MOVE
    EXPECT_EQ(request.button, 1u);

    // The window manager drives the move now: the title no longer moves the window itself.
    test::SendMouse(titled.title, QEvent::MouseMove, grip + QPoint(50, 30), Qt::NoButton, Qt::LeftButton);
    test::SendMouse(titled.title, QEvent::MouseButtonRelease, grip + QPoint(50, 30), Qt::LeftButton, Qt::NoButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(window.pos(), start);
}

}  // namespace
}  // namespace Pavex

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY")) {
        // Give the test an X server of its own, reached by its abstract socket: no socket folder
        // is left in /tmp.
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24 -nolisten unix")};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::puts("SKIP: no DISPLAY and no xvfb-run");
        return 77;
    }
    Pavex::MiniWindowManager wm;
    if (!wm.Ready()) {
        std::puts("SKIP: cannot act as the window manager of this display");
        return 77;
    }
    Pavex::g_wm = &wm;
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The title draws with the raster engine; Qt's GLX integration would only load Mesa.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    const appinstaller::test::OwnRuntimeDir runtime;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/capture/cursor_blend.h"
#include "platform/capture/x11_grabber.h"
#include "platform/display/x11_connection.h"

namespace qm::platform_capture {
namespace {

using platform_display::X11Connection;
using platform_display::XErrorTrap;

std::optional<Area> monitorArea(::Display* dpy, std::uint32_t id) {
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    std::optional<Area> out;
    for (int i = 0; list && i < count; ++i) {
        const auto& m = list[i];
        bool match = m.noutput > 0 ? std::uint32_t(m.outputs[0]) == id : std::uint32_t(m.name) == id;
        if (match) out = Area{m.x, m.y, m.width, m.height};
    }
    if (list) XRRFreeMonitors(list);
    return out;
}

// The top-level window (child of the root) that holds `w`: the window manager's frame.
::Window frameOf(::Display* dpy, ::Window w) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    ::Window current = w;
    while (XQueryTree(dpy, current, &root, &parent, &children, &count)) {
        if (children) XFree(children);
        if (parent == root || parent == 0) return current;
        current = parent;
    }
    return w;
}

class X11Grabber final : public FrameGrabber {
public:
    X11Grabber(X11Connection x, CaptureTarget target) : x_(std::move(x)), target_(target) {}

    ~X11Grabber() override {
        ::Display* dpy = x_.get();
        if (x_.lost()) {  // nothing to tell a server that is gone; only our side of the memory
            if (image_) {
                XDestroyImage(image_);
                shmdt(shm_.shmaddr);
            }
            return;
        }
        XErrorTrap trap(dpy);
        if (damage_) XDamageDestroy(dpy, damage_);
        if (composed_) XRenderFreePicture(dpy, composed_);
        if (composedPixmap_) XFreePixmap(dpy, composedPixmap_);
        if (subwindowsRedirected_)
            XCompositeUnredirectSubwindows(dpy, DefaultRootWindow(dpy), CompositeRedirectAutomatic);
        if (pixmap_) XFreePixmap(dpy, pixmap_);
        if (image_) {
            XShmDetach(dpy, &shm_);
            XDestroyImage(image_);
            shmdt(shm_.shmaddr);
        }
        if (redirected_) XCompositeUnredirectWindow(dpy, frame_, CompositeRedirectAutomatic);
    }

    OpenResult open() {
        OpenResult result;
        ::Display* dpy = x_.get();
        int major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(dpy, &major, &minor, &pixmaps)) return fail(OpenError::unsupported, "no MIT-SHM");
        if (!XDamageQueryExtension(dpy, &damageEvent_, &damageError_)) return fail(OpenError::unsupported, "no DAMAGE");
        if (!XRRQueryExtension(dpy, &randrEvent_, &randrError_)) return fail(OpenError::unsupported, "no RANDR");
        int fixesError = 0;
        hasFixes_ = XFixesQueryExtension(dpy, &fixesEvent_, &fixesError);
        ::Window root = DefaultRootWindow(dpy);
        int compositeEvent = 0, compositeError = 0, renderEvent = 0, renderError = 0;
        int compositeMajor = 0, compositeMinor = 2;
        const bool composite = XCompositeQueryExtension(dpy, &compositeEvent, &compositeError) &&
                               XCompositeQueryVersion(dpy, &compositeMajor, &compositeMinor) &&
                               (compositeMajor > 0 || compositeMinor >= 2);
        const bool render = XRenderQueryExtension(dpy, &renderEvent, &renderError);
        if (!composite) exclusionProblem_ = "the X server has no Composite extension";
        else if (!render) exclusionProblem_ = "the X server has no RENDER extension";
        XErrorTrap trap(dpy);
        Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
        int depth = DefaultDepth(dpy, DefaultScreen(dpy));
        if (target_.kind == CaptureTarget::Kind::monitor) {
            auto area = monitorArea(dpy, target_.id);
            if (!area || area->width < 2 || area->height < 2) return fail(OpenError::missingSource, "no such monitor");
            area_ = *area;
            drawable_ = root;
            XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
            canCompose_ = composite && render && target_.exclusion != nullptr;
        } else {
            int eventBase = 0, errorBase = 0;
            if (!XCompositeQueryExtension(dpy, &eventBase, &errorBase))
                return fail(OpenError::unsupported, "no Composite");
            ::Window client = ::Window(target_.id);
            XWindowAttributes attributes{};
            if (!XGetWindowAttributes(dpy, client, &attributes) || trap.failed() ||
                attributes.map_state != IsViewable || attributes.c_class != InputOutput)
                return fail(OpenError::missingSource, "no such window on screen");
            frame_ = frameOf(dpy, client);
            XWindowAttributes frameAttributes{};
            XGetWindowAttributes(dpy, frame_, &frameAttributes);
            visual = frameAttributes.visual;
            depth = frameAttributes.depth;
            XCompositeRedirectWindow(dpy, frame_, CompositeRedirectAutomatic);
            redirected_ = true;
            XSelectInput(dpy, client, StructureNotifyMask);
            if (frame_ != client) XSelectInput(dpy, frame_, StructureNotifyMask);
            ::Window child = 0;
            XTranslateCoordinates(dpy, client, frame_, 0, 0, &offsetX_, &offsetY_, &child);
            int rootX = 0, rootY = 0;
            XTranslateCoordinates(dpy, client, root, 0, 0, &rootX, &rootY, &child);
            area_ = {rootX, rootY, attributes.width, attributes.height};
            pixmap_ = XCompositeNameWindowPixmap(dpy, frame_);
            drawable_ = pixmap_;
            if (trap.failed()) return fail(OpenError::missingSource, "window cannot be composited");
        }
        width_ = area_.width & ~1;
        height_ = area_.height & ~1;
        if (width_ < 2 || height_ < 2) return fail(OpenError::missingSource, "area too small");
        image_ = XShmCreateImage(dpy, visual, unsigned(depth), ZPixmap, nullptr, &shm_, unsigned(width_),
                                 unsigned(height_));
        if (!image_ || image_->bits_per_pixel != 32) return fail(OpenError::unsupported, "not a 32-bit picture");
        shm_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * std::size_t(height_), IPC_CREAT | 0600);
        if (shm_.shmid < 0) return fail(OpenError::unsupported, "no shared memory");
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        XShmAttach(dpy, &shm_);
        XSync(dpy, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        damage_ = XDamageCreate(dpy, target_.kind == CaptureTarget::Kind::monitor ? root : frame_,
                                XDamageReportNonEmpty);
        if (target_.showsCursor && hasFixes_) watchPointer(dpy, root);
        if (trap.failed()) return fail(OpenError::unsupported, "X refused the capture set-up");
        result.error = OpenError::noDisplay;
        return result;
    }

    int width() const override { return width_; }
    int height() const override { return height_; }
    Area bounds() const override { return area_; }
    bool excludesWindows() const override { return canCompose_; }
    std::string exclusionProblem() const override {
        return exclusionProblem_.empty() ? FrameGrabber::exclusionProblem() : exclusionProblem_;
    }

    int changeFd() const override { return x_.lost() ? -1 : ConnectionNumber(x_.get()); }

    bool hasChange() override {
        if (stopped_ || x_.lost()) return true;
        if (target_.exclusion && WindowExclusion::Reading(*target_.exclusion).generation() != exclusionGeneration_)
            return true;
        for (;;) {
            {
                XErrorTrap trap(x_.get());
                readEvents();
            }
            if (first_ || changed_ || pointerMoved_ || stopped_ || x_.lost()) return true;
            // The trap's closing round trip may have brought events in with its reply: they wait in
            // Xlib's queue, where the descriptor does not show them.
            if (QLength(x_.get()) == 0) return false;
        }
    }

    GrabOutcome grab(std::uint8_t* bgra, std::size_t bytesPerRow) override {
        ::Display* dpy = x_.get();
        if (stopped_ || x_.lost()) return GrabOutcome::stopped;
        // Held until the frame is read: a change of the set waits for it (see WindowExclusion).
        std::optional<WindowExclusion::Reading> exclusion;
        if (target_.exclusion) exclusion.emplace(*target_.exclusion);
        XErrorTrap trap(dpy);
        readEvents();
        bool changed = first_ || changed_;
        if (exclusion && exclusion->generation() != exclusionGeneration_) {
            exclusionGeneration_ = exclusion->generation();
            changed = true;
        }
        if (stopped_ || x_.lost()) return GrabOutcome::stopped;
        pointerMoved_ = false;
        XFixesCursorImage* cursor = nullptr;
        if (target_.showsCursor && hasFixes_) {
            cursor = XFixesGetCursorImage(dpy);
            if (cursor && (cursor->x != lastCursorX_ || cursor->y != lastCursorY_ ||
                           cursor->cursor_serial != lastCursorSerial_)) {
                changed = true;
                lastCursorX_ = cursor->x;
                lastCursorY_ = cursor->y;
                lastCursorSerial_ = cursor->cursor_serial;
            }
        }
        if (!changed) {
            if (cursor) XFree(cursor);
            return GrabOutcome::idle;
        }
        XDamageSubtract(dpy, damage_, None, None);
        changed_ = false;
        int sx = target_.kind == CaptureTarget::Kind::monitor ? area_.x : offsetX_;
        int sy = target_.kind == CaptureTarget::Kind::monitor ? area_.y : offsetY_;
        ::Drawable source = drawable_;
        if (exclusion && !exclusion->empty() && canCompose_) {
            const auto left = exclusion->windows();
            if (!compose(left)) {
                if (cursor) XFree(cursor);
                stopped_ = true;
                return GrabOutcome::stopped;
            }
            source = composedPixmap_;
            sx = sy = 0;
        }
        if (!XShmGetImage(dpy, source, image_, sx, sy, AllPlanes) || trap.failed() || x_.lost()) {
            if (cursor) XFree(cursor);
            if (target_.kind == CaptureTarget::Kind::window && !x_.lost()) {
                // The window shrank under us or went away; it says which through its events.
                trap.reset();
                return GrabOutcome::idle;
            }
            stopped_ = true;
            return GrabOutcome::stopped;
        }
        first_ = false;
        const std::size_t rowBytes = std::size_t(width_) * 4;
        for (int y = 0; y < height_; ++y)
            std::memcpy(bgra + std::size_t(y) * bytesPerRow, image_->data + std::size_t(y) * image_->bytes_per_line,
                        rowBytes);
        if (cursor) {
            drawCursor(*cursor, bgra, bytesPerRow);
            XFree(cursor);
        }
        return GrabOutcome::frame;
    }

private:
    // Takes in the events that arrived: what changed, where the monitor went, whether the window
    // went away.
    void readEvents() {
        ::Display* dpy = x_.get();
        while (!x_.lost() && XPending(dpy) > 0) {
            XEvent event;
            XNextEvent(dpy, &event);
            if (event.type == damageEvent_ + XDamageNotify) {
                changed_ = true;
            } else if (event.type == GenericEvent || event.type == fixesEvent_ + XFixesCursorNotify) {
                pointerMoved_ = true;  // the raw moves asked for in watchPointer, or a new cursor
            } else if (event.type == randrEvent_ + RRScreenChangeNotify) {
                XRRUpdateConfiguration(&event);
                if (target_.kind == CaptureTarget::Kind::monitor) {
                    auto area = monitorArea(dpy, target_.id);
                    if (!area) stopped_ = true;
                    else area_.x = area->x, area_.y = area->y;
                    changed_ = true;
                }
            } else if (event.type == UnmapNotify || event.type == DestroyNotify) {
                stopped_ = true;
            } else if (event.type == ConfigureNotify && target_.kind == CaptureTarget::Kind::window) {
                // A resized frame has a new pixmap.
                if (pixmap_) XFreePixmap(dpy, pixmap_);
                pixmap_ = XCompositeNameWindowPixmap(dpy, frame_);
                drawable_ = pixmap_;
                changed_ = true;
            }
        }
    }

    // The pointer's moves draw nothing the damage would report: its raw moves (XInput2) and the
    // changes of its picture (XFixes) wake a waiting caller instead, and each grab compares where
    // it is. Without XInput2 the cursor follows the screen's other changes.
    void watchPointer(::Display* dpy, ::Window root) {
        XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
        int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
        if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
            XIQueryVersion(dpy, &major, &minor) != Success)
            return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(dpy, root, &mask, 1);
    }

    // Draws the monitor's area without the windows `left`, as the X server would show it, into
    // composedPixmap_: the root's background pixmap (or, without one, the screen as shown with the
    // left-out windows blacked out), then every viewable top-level window from the bottom up from
    // its own pixmap. False when the composition cannot be set up.
    bool compose(const WindowExclusion::Windows& left) {
        ::Display* dpy = x_.get();
        const ::Window root = DefaultRootWindow(dpy);
        if (!subwindowsRedirected_) {
            XCompositeRedirectSubwindows(dpy, root, CompositeRedirectAutomatic);
            subwindowsRedirected_ = true;
        }
        XRenderPictFormat* rootFormat = XRenderFindVisualFormat(dpy, DefaultVisual(dpy, DefaultScreen(dpy)));
        if (!rootFormat) return false;
        if (!composedPixmap_) {
            composedPixmap_ = XCreatePixmap(dpy, root, unsigned(width_), unsigned(height_),
                                            unsigned(DefaultDepth(dpy, DefaultScreen(dpy))));
            composed_ = XRenderCreatePicture(dpy, composedPixmap_, rootFormat, 0, nullptr);
        }
        // Windows may go while they are read: their errors stay here, and what is gone is not drawn.
        XErrorTrap composing(dpy);
        // The excluded clients' top-level windows (the window manager's frames around them).
        std::vector<::Window> skipped;
        for (const auto number : left) skipped.push_back(frameOf(dpy, ::Window(number)));

        const XRenderColor black{0, 0, 0, 0xffff};
        bool background = false;
        if (const ::Pixmap wallpaper = rootPixmap(dpy, root)) {
            XErrorTrap stale(dpy);
            const Picture picture = XRenderCreatePicture(dpy, wallpaper, rootFormat, 0, nullptr);
            XRenderComposite(dpy, PictOpSrc, picture, None, composed_, area_.x, area_.y, 0, 0, 0, 0,
                             unsigned(width_), unsigned(height_));
            XRenderFreePicture(dpy, picture);
            background = !stale.failed();
        }
        if (!background) {
            // No wallpaper pixmap (a plain background colour, or a desktop that paints the root
            // itself): the screen as it is shown, with the left-out windows' areas black. The
            // server is held meanwhile so that a window moving in between cannot show through.
            XGrabServer(dpy);
            XGCValues values{};
            values.subwindow_mode = IncludeInferiors;
            values.graphics_exposures = False;
            GC gc = XCreateGC(dpy, composedPixmap_, GCSubwindowMode | GCGraphicsExposures, &values);
            XCopyArea(dpy, root, composedPixmap_, gc, area_.x, area_.y, unsigned(width_), unsigned(height_), 0, 0);
            XFreeGC(dpy, gc);
            for (const auto frame : skipped) {
                XWindowAttributes a{};
                if (!XGetWindowAttributes(dpy, frame, &a) || a.map_state != IsViewable) continue;
                const int w = a.width + 2 * a.border_width, h = a.height + 2 * a.border_width;
                XRenderFillRectangle(dpy, PictOpSrc, composed_, &black, a.x - area_.x, a.y - area_.y, unsigned(w),
                                     unsigned(h));
            }
            XUngrabServer(dpy);
        }

        ::Window parent = 0, returnedRoot = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(dpy, root, &returnedRoot, &parent, &children, &count)) return false;
        for (unsigned int i = 0; i < count; ++i) {  // bottom to top
            const ::Window child = children[i];
            if (std::find(skipped.begin(), skipped.end(), child) != skipped.end()) continue;
            XWindowAttributes a{};
            if (!XGetWindowAttributes(dpy, child, &a) || a.map_state != IsViewable || a.c_class != InputOutput)
                continue;
            const int w = a.width + 2 * a.border_width, h = a.height + 2 * a.border_width;
            if (a.x >= area_.x + width_ || a.y >= area_.y + height_ || a.x + w <= area_.x || a.y + h <= area_.y)
                continue;
            XRenderPictFormat* format = XRenderFindVisualFormat(dpy, a.visual);
            if (!format) continue;
            const ::Pixmap pixmap = XCompositeNameWindowPixmap(dpy, child);
            XRenderPictureAttributes attributes{};
            attributes.subwindow_mode = IncludeInferiors;
            const Picture picture = XRenderCreatePicture(dpy, pixmap, format, CPSubwindowMode, &attributes);
            const int op = format->type == PictTypeDirect && format->direct.alphaMask ? PictOpOver : PictOpSrc;
            XRenderComposite(dpy, op, picture, None, composed_, 0, 0, 0, 0, a.x - area_.x, a.y - area_.y,
                             unsigned(w), unsigned(h));
            XRenderFreePicture(dpy, picture);
            XFreePixmap(dpy, pixmap);
        }
        if (children) XFree(children);
        composing.failed();
        return true;
    }

    // The desktop's background picture as wallpaper setters publish it; 0 when none.
    static ::Pixmap rootPixmap(::Display* dpy, ::Window root) {
        const Atom property = XInternAtom(dpy, "_XROOTPMAP_ID", True);
        if (property == None) return 0;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        ::Pixmap out = 0;
        if (XGetWindowProperty(dpy, root, property, 0, 1, False, XA_PIXMAP, &type, &format, &items, &after, &data) ==
                Success &&
            type == XA_PIXMAP && format == 32 && items == 1 && data)
            out = ::Pixmap(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return out;
    }

    OpenResult fail(OpenError error, std::string detail) {
        OpenResult r;
        r.error = error;
        r.detail = std::move(detail);
        return r;
    }

    // Blends the premultiplied ARGB cursor over the picture.
    void drawCursor(const XFixesCursorImage& c, std::uint8_t* bgra, std::size_t bytesPerRow) const {
        blendCursor(bgra, bytesPerRow, width_, height_, c.x - c.xhot - area_.x, c.y - c.yhot - area_.y, c.width,
                    c.height, [&c](int x, int y) { return std::uint32_t(c.pixels[std::size_t(y) * c.width + x]); });
    }

    X11Connection x_;
    CaptureTarget target_;
    Area area_;
    int width_ = 0, height_ = 0;
    int damageEvent_ = 0, damageError_ = 0, randrEvent_ = 0, randrError_ = 0, fixesEvent_ = 0;
    bool hasFixes_ = false;
    ::Window frame_ = 0;
    ::Drawable drawable_ = 0;
    Pixmap pixmap_ = 0;
    bool redirected_ = false;
    int offsetX_ = 0, offsetY_ = 0;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    Damage damage_ = 0;
    bool first_ = true;
    bool stopped_ = false;
    bool changed_ = false;       // damage (or a new monitor area or window size) not yet grabbed
    bool pointerMoved_ = false;  // the pointer may have moved or changed since the last grab
    int lastCursorX_ = -1, lastCursorY_ = -1;
    unsigned long lastCursorSerial_ = 0;
    // Leaving windows out (monitors only).
    bool canCompose_ = false;
    std::string exclusionProblem_;
    std::uint64_t exclusionGeneration_ = 0;
    bool subwindowsRedirected_ = false;
    ::Pixmap composedPixmap_ = 0;
    Picture composed_ = 0;
};

}  // namespace

std::optional<std::set<std::uint32_t>> existingX11Windows(const std::string& display,
                                                          const std::set<std::uint32_t>& windows) {
    std::set<std::uint32_t> out;
    if (windows.empty()) return out;
    auto x = X11Connection::open(display);
    if (!x) return std::nullopt;
    for (const auto number : windows) {
        XErrorTrap trap(x->get());
        XWindowAttributes attributes{};
        if (number != 0 && XGetWindowAttributes(x->get(), ::Window(number), &attributes) && !trap.failed())
            out.insert(number);
    }
    return out;
}

OpenResult openX11Grabber(const std::string& display, const CaptureTarget& target) {
    auto x = X11Connection::open(display);
    if (!x) {
        OpenResult r;
        r.error = OpenError::noDisplay;
        r.detail = "cannot open the X display";
        return r;
    }
    auto grabber = std::make_unique<X11Grabber>(std::move(*x), target);
    OpenResult result = grabber->open();
    if (result.detail.empty()) result.grabber = std::move(grabber);
    return result;
}

}  // namespace qm::platform_capture

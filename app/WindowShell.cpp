// Window-layer shell helpers: message pump, help contexts, the F1 key, form sizes.
#include "WindowShell.h"

#include <algorithm>

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QShortcut>
#include <QWidget>
#include <cstring>

#include "app/HelpViewer.h"
#include "base/Shell.h"

namespace zarvo {

namespace {

// Holds the window-level helpers for help topics, form placement and the message pump. State is
// kept on the Qt objects themselves as dynamic properties: the help context number, a mark on
// menus that already have their F1 filter, and a mark on forms that were given a remembered place.
// Menus answer F1 through an event filter, forms through a shortcut, and both end in ShowHelp.
// PlaceWindow and FitOnShow work together through the placed mark, so PlaceWindow has to run
// before the form is first shown.
constexpr char kHelpContextProperty[] = "helpContext";
constexpr char kMenuHelpFilterProperty[] = "zarvoMenuHelp";

// Qt offers no way to take exactly one event: one pass of the dispatcher takes
// what is pending and returns at once. Key events reach the focused widget of
// the active window, and a QDialog handles Tab, Enter and Esc itself, so the
// dialog named by the caller needs no routing of its own.
bool QtPump(void* /*dialog*/) {
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    // A thread has no dispatcher before its application object or event loop exists; the caller
    // then simply learns that nothing was taken.
    if (!dispatcher) return false;
    return dispatcher->processEvents(QEventLoop::AllEvents);
}

// F1 in an open menu: the topic of the highlighted item.
class TMenuHelpFilter final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        bool override = event->type() == QEvent::ShortcutOverride;
        // The type is tested first because only key events may be cast to QKeyEvent. F1 comes
        // through here twice: as ShortcutOverride, which is accepted below, and then as the
        // KeyPress that opens the help.
        if ((!override && event->type() != QEvent::KeyPress) || static_cast<QKeyEvent*>(event)->key() != Qt::Key_F1)
            return false;
        auto* menu = qobject_cast<QMenu*>(watched);
        if (!menu) return false;
        if (override) {
            // Keeps F1 from reaching the Index shortcut while a menu is open.
            event->accept();
            return true;
        }
        QAction* item = menu->activeAction();
        // The menu's own topic counts only when nothing is highlighted; a highlighted item without
        // a topic leads to the contents. Item and window are read before the menu closes, while
        // the highlight still stands.
        int context = item ? HelpContext(item) : HelpContext(menu->menuAction());
        QWidget* window = menu->parentWidget() ? menu->parentWidget()->window() : nullptr;
        menu->close();
        ShowHelp(window, context ? context : kHelpContents);
        return true;
    }
};

// Set by PlaceWindow and read by TFitOnShow, which then leaves the remembered size and position
// alone on the first show.
constexpr char kPlacedProperty[] = "zarvoPlaced";

// A child of the form it watches, so it is deleted with the form.
class TFitOnShow final : public QObject {
public:
    TFitOnShow(QWidget* form, const QSize& designed) : QObject(form), designed_(designed) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched == parent()) {
            auto* form = static_cast<QWidget*>(watched);
            if (!shown_ && !form->property(kPlacedProperty).toBool()) {
                StartAtDesignedSize(form, designed_);
                CenterOnScreen(form);
            } else {
                // Texts set since may need more room than the user left.
                if (form->layout()) form->layout()->activate();
                form->setMinimumSize(form->minimumSizeHint());
                // Grows each dimension separately and shrinks neither: 400 x 300 with a need of
                // 450 x 250 becomes 450 x 300.
                form->resize(form->size().expandedTo(form->minimumSizeHint()));
            }
            shown_ = true;
        }
        return false;
    }

private:
    QSize designed_;
    bool shown_ = false;
};

}  // namespace

void InstallQtMessagePump() {
    SetMessagePump(QtPump);
}

void SetHelpContext(QObject* object, int context) {
    if (object) object->setProperty(kHelpContextProperty, context);
}

int HelpContext(const QObject* object) {
    return object ? object->property(kHelpContextProperty).toInt() : 0;
}

// Overwrites the number of everything below item, so an entry with its own topic must get it after
// this call. Entries added to the menu later are not covered. The property keeps repeated calls
// from stacking filters on one menu.
void SetMenuHelpContext(QAction* item, int context) {
    if (!item) return;
    SetHelpContext(item, context);
    if (QMenu* sub = item->menu()) {
        if (!sub->property(kMenuHelpFilterProperty).toBool()) {
            sub->installEventFilter(new TMenuHelpFilter(sub));
            sub->setProperty(kMenuHelpFilterProperty, true);
        }
        for (QAction* below : sub->actions()) SetMenuHelpContext(below, context);
    }
}

void SetMenuHelpContext(QMenuBar* menu, int context) {
    if (!menu) return;
    for (QAction* item : menu->actions()) SetMenuHelpContext(item, context);
}

void InstallHelpKey(QWidget* form) {
    auto* key = new QShortcut(QKeySequence(Qt::Key_F1), form);
    key->setContext(Qt::WindowShortcut);
    QObject::connect(key, &QShortcut::activated, form, [form] {
        int context = 0;
        // Walks up from the focused widget to the first number other than 0 and stops after form
        // itself: a field with 0 inside a group with 12 gives 12.
        for (QWidget* w = QApplication::focusWidget(); w && !context; w = w == form ? nullptr : w->parentWidget())
            context = HelpContext(w);
        // Needed when no widget has the focus or the walk never met form.
        if (!context) context = HelpContext(form);
        ShowHelp(form, context ? context : kHelpContents);
    });
}

void StartAtDesignedSize(QWidget* form, const QSize& designed) {
    // Brings the layout up to date first, since the size hints below are taken from it.
    if (form->layout()) form->layout()->activate();
    form->setMinimumSize(form->minimumSizeHint());
    form->resize(form->sizeHint().expandedTo(designed));
}

void CenterOnScreen(QWidget* form) {
    QScreen* screen = form->screen() ? form->screen() : QApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QRect frame = form->frameGeometry();
    // On a free area of 1920 x 1080 at the origin the centre is (959, 539), so a 400 x 300 frame
    // goes to (759, 389).
    form->move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
}

void FitOnShow(QWidget* form, const QSize& designed) {
    form->installEventFilter(new TFitOnShow(form, designed));
}

bool PlaceWindow(QWidget* form, const TWindowPlace& place) {
    if (place.width <= 0 || place.height <= 0) return false;
    if (form->layout()) form->layout()->activate();
    form->setMinimumSize(form->minimumSizeHint());
    form->resize(QSize(place.width, place.height).expandedTo(form->minimumSizeHint()));
    // The screen it opens on is the one that holds most of the remembered
    // place; a screen unplugged since leaves it centred on one that is there.
    QRect where(place.left, place.top, form->width(), form->height());
    QScreen* best = nullptr;
    int bestArea = 0;
    for (QScreen* screen : QApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(where);
        const int area = common.width() >= 48 ? common.width() * common.height() : 0;
        if (area > bestArea) best = screen, bestArea = area;
    }
    if (!best) {
        CenterOnScreen(form);
    } else {
        // A place remembered on a larger screen is fitted to this one, whole.
        const QRect room = best->availableGeometry();
        form->resize(form->size().boundedTo(room.size()).expandedTo(form->minimumSize()));
        const int left = std::clamp(place.left, room.left(), std::max(room.left(), room.right() + 1 - form->width()));
        const int top = std::clamp(place.top, room.top(), std::max(room.top(), room.bottom() + 1 - form->height()));
        form->move(left, top);
    }
    if (place.maximized) form->setWindowState(form->windowState() | Qt::WindowMaximized);
    form->setProperty(kPlacedProperty, true);
    return true;
}

TWindowPlace WindowPlace(const QWidget* form) {
    TWindowPlace place;
    bool maximized = form->isMaximized() || form->isFullScreen();
    // A maximised or full-screen window reports the geometry it would return to, not the
    // screen-filling one; both states are recorded as maximized.
    QRect normal = maximized ? form->normalGeometry() : QRect(form->pos(), form->size());
    if (!normal.isValid()) normal = QRect(form->pos(), form->size());
    place.left = normal.x();
    place.top = normal.y();
    place.width = normal.width();
    place.height = normal.height();
    place.maximized = maximized;
    return place;
}

// Qt keeps override cursors on a stack, so nested objects work as long as each constructor is
// matched by one destructor.
TWaitCursor::TWaitCursor() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

TWaitCursor::~TWaitCursor() {
    QApplication::restoreOverrideCursor();
}

// strnlen stops at size, so a slot filled to its last byte needs no terminator.
QString SlotQStr(const char* slot, std::size_t size) {
    return QString::fromUtf8(slot, static_cast<qsizetype>(strnlen(slot, size)));
}

}  // namespace zarvo

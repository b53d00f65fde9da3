// The forms as designed: component names and kinds, captions, hints, the menu
// with its shortcuts, tab order, sizes, toolbar pictures, and no caption
// clipped by the font of this desktop.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include "GuiTestSupport.h"
#include "app/AboutBox.h"
#include "app/WindowShell.h"
#include "mailing/MailPreview.h"
#include "render/ViewMsg.h"
#include "settings/OptionsDialog.h"
#include "ui_OptionsDialog.h"
#include "ui_ProgressDialog.h"

namespace zarvo::test {
namespace {

using Design = MainWindowTest;

// Looks through all levels of children for an object that has both the name and the type T or a
// class derived from it. A miss is a non-fatal failure, since googletest's ASSERT macros need a
// void function, so null goes back to the caller. Calls that drop the result are checks in
// themselves; calls that use it at once would crash after the failure is recorded.
template <class T>
T* Find(QWidget* form, const char* name) {
    T* found = form->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Every caption of the form shows whole in the font of this desktop.
void ExpectNothingClipped(QWidget* form) {
    // isVisibleTo(form) is false for widgets on a tab page that is not current, so one call covers
    // only the page in front. A caller must make each page current and let its layout run before
    // calling again. The sizes mean something only once the form has been shown.
    for (QLabel* label : form->findChildren<QLabel*>()) {
        // A word-wrapped label may rightly be narrower than its size hint, because it breaks into
        // more lines, so it is passed over. Its height has to be checked separately where it
        // matters.
        if (!label->isVisibleTo(form) || label->wordWrap() || label->text().isEmpty()) continue;
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->objectName().toStdString();
        EXPECT_GE(label->height(), label->sizeHint().height()) << label->objectName().toStdString();
    }
    for (QAbstractButton* button : form->findChildren<QAbstractButton*>()) {
        // The size hint of a button includes its margins as well as the text. Buttons without text
        // have no caption to cut.
        if (!button->isVisibleTo(form) || button->text().isEmpty()) continue;
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->objectName().toStdString();
        EXPECT_GE(button->height(), button->sizeHint().height()) << button->objectName().toStdString();
    }
    for (QGroupBox* box : form->findChildren<QGroupBox*>()) {
        if (!box->isVisibleTo(form)) continue;
        // The title needs 16 pixels beyond its own text: one that measures 120 needs a box at
        // least 136 wide.
        EXPECT_GE(box->width(), box->fontMetrics().horizontalAdvance(box->title()) + 16)
            << box->objectName().toStdString();
    }
    // Tab bars are measured without a visibility check, and every tab counts, not just the current
    // one. A tab text of 50 pixels needs a tab at least 58 wide.
    for (QTabBar* tabs : form->findChildren<QTabBar*>())
        for (int i = 0; i < tabs->count(); ++i)
            EXPECT_GE(tabs->tabRect(i).width(), tabs->fontMetrics().horizontalAdvance(tabs->tabText(i)) + 8)
                << tabs->tabText(i).toStdString();
}

// The widgets come in this order in the form's Tab chain.
void ExpectTabOrder(QWidget* form, const std::vector<const char*>& names) {
    // The list must not be empty and its first name must exist, because the walk starts from that
    // widget. A later name that is missing leaves a null entry, which the walk never matches, so
    // the final count falls short.
    std::vector<QWidget*> wanted;
    for (const char* n : names) wanted.push_back(Find<QWidget>(form, n));
    QWidget* at = wanted.front();
    std::size_t next = 1;
    // The focus chain is a ring with no end, so the step limit is what stops the walk when a name
    // is never met. Widgets that lie between two listed names are passed over without failing.
    for (int steps = 0; steps < 500 && next < wanted.size(); ++steps) {
        at = at->nextInFocusChain();
        if (at == wanted[next]) ++next;
    }
    // Here next is the number of names matched so far, so names[next - 1] is the last one reached.
    // If the walk stops at the second of three names, next is 1 and the message gives the first.
    EXPECT_EQ(next, wanted.size()) << "out of order after " << names[next - 1];
}

// Flattens a menu into one string, so that a single comparison covers texts, keys, order and
// separators. A separator gives "-;", and an item gives its text, then "|" and its keys, then its
// submenu in braces, then ";". So "&Open" with F3 becomes "&Open|F3;", and a submenu with one item
// becomes "&Export Message{&HTML Format;};".
std::string MenuText(QMenu* menu) {
    std::string out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            out += "-;";
            continue;
        }
        out += a->text().toStdString();
        // Every key of the item, the designed one first.
        QStringList keys;
        // toString() uses Qt's portable format by default, so the key names in the expected
        // strings do not change with the desktop's language.
        for (const QKeySequence& k : a->shortcuts()) keys << k.toString();
        if (!keys.isEmpty()) out += "|" + keys.join(QLatin1Char(',')).toStdString();
        if (a->menu()) out += "{" + MenuText(a->menu()) + "}";
        out += ";";
    }
    return out;
}

// The window is built but never shown here, so this test keeps to names, kinds, texts and fixed
// sizes. Anything that depends on the layout belongs in the test that shows the window.
TEST_F(Design, MainWindowComponents) {
    WriteDirectory(3);
    Start();
    QWidget* m = w.get();
    for (const char* n : {"EdName", "EdCompany", "EdAdd", "EdCity", "EdState", "EdZip", "EdCountry", "EdEmail", "EdURL",
                          "EdPhone", "EdFax", "EdReleaseOn", "EdSubject", "EdTitle"})
        Find<QLineEdit>(m, n);
    Find<QPlainTextEdit>(m, "EdDecrip");
    Find<QListView>(m, "LBAEng");
    Find<QListView>(m, "LBSEng");
    Find<QTabWidget>(m, "PageControl1");
    Find<QStatusBar>(m, "StatusBar1");
    Find<QMenuBar>(m, "MainMenu1");
    Find<QFrame>(m, "BB");
    Find<QLabel>(m, "LBInfo");

    struct Caption {
        const char* name;
        const char* text;
    } captions[] = {
        // Each with its Alt key.
        {"RBInmediate", "For &Immediate Release"}, {"RBOnDate", "For Release O&n:"},
        {"BViewhtml", "View (HT&ML)"},             {"BViewPlain", "&Preview Message"},
        {"BHelp", "He&lp"},                        {"BSelect", "&Select"},
        {"BSelectAll", "Select &All"},             {"BUnselect", "&Unselect"},
        {"BUnselectAll", "U&nselect All"},         {"BResetAll", "Rese&t All"},    {"BRetryRefused", "Retr&y Refused"},
    };
    // The lookup goes through the common base class because the table mixes radio buttons and push
    // buttons. text() keeps the ampersand, so a moved Alt key fails as surely as a changed word.
    for (const Caption& c : captions) EXPECT_EQ(Find<QAbstractButton>(m, c.name)->text(), c.text) << c.name;
    EXPECT_EQ(Find<QGroupBox>(m, "GroupBox1")->title(), "Contact Information");
    EXPECT_EQ(Find<QGroupBox>(m, "GroupBox6")->title(), "Release Information");
    // Child order follows how the form was built, not what the user sees, so the texts are sorted
    // before comparing. The expected list must be in the same order, where "&" comes before
    // letters: "C&ity:" stands ahead of "Co&untry:". The lists must match exactly, so a label
    // added to the group has to be added here too.
    QStringList labels;
    for (QLabel* l : Find<QWidget>(m, "GroupBox1")->findChildren<QLabel*>()) labels << l->text();
    labels.sort();
    EXPECT_EQ(labels, QStringList({"&Address:", "&Company:", "&Name:", "&Phone:", "&State/Prov:", "&Web:", "&Zip:",
                                   "C&ity:", "Co&untry:", "Emai&l:", "Fa&x:"}));
    QStringList release;
    for (QLabel* l : Find<QWidget>(m, "GroupBox6")->findChildren<QLabel*>()) release << l->text();
    release.sort();
    EXPECT_EQ(release, QStringList({"Hea&dline:", "Placeholders: {name} {first} {outlet} {first|Editor}",
                                    "Release &Text:", "Su&bject (in Email):"}));
    auto* pages = Find<QTabWidget>(m, "PageControl1");
    ASSERT_EQ(pages->count(), 3);
    EXPECT_EQ(pages->tabText(0), "Contact");
    EXPECT_EQ(pages->tabText(1), "Release");
    EXPECT_EQ(pages->tabText(2), "Media Selection");
    EXPECT_EQ(pages->currentIndex(), 0);

    struct Tool {
        const char* name;
        const char* hint;
    } tools[] = {{"BNew", "New Project"},
                 {"BOpen", "Open existing project"},
                 {"BSave", "Save current project"},
                 {"BProc", "Send Press Releases"},
                 {"BOptions", "Options"}};
    for (const Tool& t : tools) {
        auto* b = Find<QToolButton>(m, t.name);
        EXPECT_EQ(b->toolTip(), t.hint);
        EXPECT_EQ(b->size(), QSize(25, 25));
        // The picture is compared as pixels in both states. A missing icon gives a null image, and
        // a disabled picture equal to the normal one would leave the user unable to tell the
        // states apart.
        QImage normal = b->icon().pixmap(16, QIcon::Normal).toImage();
        QImage disabled = b->icon().pixmap(16, QIcon::Disabled).toImage();
        EXPECT_FALSE(normal.isNull()) << t.name;
        EXPECT_NE(normal, disabled) << t.name;
    }
}

TEST_F(Design, TheMenuAsDesigned) {
    WriteDirectory(1);
    Start();
    QList<QAction*> menus = F()->MainMenu1->actions();
    // Fatal, because the lines below index the list up to 3.
    ASSERT_EQ(menus.size(), 4);
    EXPECT_EQ(menus[0]->text(), "&File");
    EXPECT_EQ(MenuText(menus[0]->menu()),
              "&New|Ctrl+N;&Open|F3;&Save|F2,Ctrl+S;Save &As|Ctrl+Shift+S;-;&View Message|Shift+F3;"
              "&Export Message{&HTML Format;};Sen&d Message|F4;Send A&t...;P&ublish;Check &Returns;-;"
              "&Import Contacts...;Ex&port Contacts...;-;"
              "E&xit|Alt+F4,Ctrl+Q;");
    EXPECT_EQ(menus[1]->text(), "&Edit");
    EXPECT_EQ(MenuText(menus[1]->menu()), "&Clear All Fields;&Undo Clear All Fields|Ctrl+Z;-;&View Report;-;"
                                          "&New Contact...;E&dit Contact...;De&lete Contacts;&Mail Again...;");
    EXPECT_EQ(menus[2]->text(), "&Options");
    // In "Ctrl+O,Ctrl+," the first comma parts two shortcuts and the second one is the comma key
    // itself.
    EXPECT_EQ(MenuText(menus[2]->menu()), "&Preferences|Ctrl+O,Ctrl+,;-;View &Toolbar;View &Status bar;");
    EXPECT_EQ(menus[3]->text(), "&Help");
    EXPECT_EQ(MenuText(menus[3]->menu()),
              "&Index|F1;&Help on Help;-;&Program home page;&Company home page;-;&About|Ctrl+A;");
    EXPECT_TRUE(F()->ViewToolbar1->isCheckable() && F()->ViewToolbar1->isChecked());
    EXPECT_TRUE(F()->ViewStatusbar1->isCheckable() && F()->ViewStatusbar1->isChecked());
}

TEST_F(Design, MainWindowLayoutTabOrderAndSizes) {
    WriteDirectory(3);
    Start();
    w->show();
    // Sizes and positions are settled by the layout only when the window is really shown, so every
    // measurement below depends on this wait.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    // It starts at the designed size and may grow.
    EXPECT_NE(w->minimumSize(), w->maximumSize());
    EXPECT_GE(w->maximumWidth(), 4000);
    EXPECT_GE(w->width(), 541);
    // The menu bar takes its height from the window, so it is subtracted to leave the room for the
    // rest.
    EXPECT_GE(w->height() - F()->MainMenu1->height(), 346);
    EXPECT_GE(F()->BB->height(), 33);
    EXPECT_GE(F()->StatusBar1->height(), 19);
    EXPECT_GE(F()->EdName->width(), 453);
    for (QLineEdit* e : {F()->EdCity, F()->EdState, F()->EdZip, F()->EdCountry, F()->EdEmail, F()->EdURL,
                         F()->EdPhone, F()->EdFax})
        EXPECT_GE(e->width(), 193) << e->objectName().toStdString();
    ExpectTabOrder(w.get(), {"EdName", "EdCompany", "EdAdd", "EdCity", "EdState", "EdZip", "EdCountry", "EdEmail",
                             "EdURL", "EdPhone", "EdFax"});
    ExpectTabOrder(w.get(), {"RBInmediate", "RBOnDate", "EdReleaseOn", "EdSubject", "EdTitle", "EdDecrip",
                             "BViewhtml", "BViewPlain", "BHelp"});
    // Each page has to be in front once, both for the clipping check, which skips hidden pages,
    // and for its layout to give the widgets the sizes measured after the loop.
    for (QWidget* page : {F()->TabSheet1, F()->TabSheet2, F()->TabSheet3}) {
        F()->PageControl1->setCurrentWidget(page);
        QApplication::processEvents();
        ExpectNothingClipped(w.get());
    }
    EXPECT_GE(F()->EdSubject->width(), 421);
    EXPECT_GE(F()->EdDecrip->width(), 421);
    EXPECT_GE(F()->EdDecrip->height(), 161);
    EXPECT_GE(F()->EdReleaseOn->width(), 137);
    for (QPushButton* b : {F()->BViewhtml, F()->BViewPlain, F()->BHelp}) {
        EXPECT_GE(b->width(), 93);
        EXPECT_GE(b->height(), 25);
    }
    for (QGroupBox* g : {F()->GBAEng, F()->GBSEng}) {
        EXPECT_GE(g->width(), 433);
        EXPECT_GE(g->height(), 129);
    }
    // x() and y() count from the parent widget, so these comparisons hold a meaning only while the
    // groups and buttons share one parent.
    EXPECT_LT(F()->GBAEng->y(), F()->GBSEng->y());
    EXPECT_GT(F()->BSelect->x(), F()->GBAEng->x() + F()->GBAEng->width());
    EXPECT_GE(F()->BUnselect->y(), F()->GBSEng->y());
    EXPECT_LT(F()->BSelect->y(), F()->GBSEng->y());
    EXPECT_GE(F()->BSelect->width(), 77);
    // The toolbar with its two lines and the status bar show whole too.
    EXPECT_GE(F()->LBInfo->height(), F()->LBInfo->sizeHint().height());
}

// The dialogs are opened with show() and not exec(), so no modal loop starts and the test can
// measure each one and close it itself. They have no parent and need no main window.
TEST_F(Design, Dialogs) {
    GuiApp();
    TFOptions options(nullptr);
    Ui::TFOptions* o = options.Form();
    options.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&options));
    EXPECT_EQ(options.windowTitle(), "Preferences");
    // QTabWidget keeps its pages in an inner stacked widget, so the tab widget is the page's
    // grandparent, not its parent.
    EXPECT_EQ(o->TabSheet1->parentWidget()->parentWidget(), o->PageControl1);
    EXPECT_EQ(o->PageControl1->tabText(0), "General");
    EXPECT_EQ(o->GroupBox2->title(), "General Settings");
    EXPECT_EQ(o->CBAbout->text(), "Show About box at startup");
    EXPECT_EQ(o->Label1->text(), "SMTP Server:");
    EXPECT_EQ(o->Label3->text(), "Send Messages in groups of:");
    EXPECT_EQ(o->CBMimeType->text(), "Send Messages in HTML Format");
    EXPECT_TRUE(o->GroupBox3->title().isEmpty());
    EXPECT_EQ(o->CBTest->text(), "Test Mode");
    // The check box takes the place of the group's title, which is why the title must be empty and
    // the box must be a child of the group: its y of 0 is then the group's top edge.
    EXPECT_EQ(o->CBTest->parentWidget(), o->GroupBox3);
    EXPECT_EQ(o->CBTest->y(), 0);  // on the group box's top edge
    EXPECT_EQ(o->Label4->text(), "Send messages to this email address:");
    EXPECT_EQ(o->BOk->text(), "&OK");
    EXPECT_EQ(o->BCancel->text(), "&Cancel");
    EXPECT_TRUE(o->BOk->isDefault());
    EXPECT_TRUE(o->CBGroups->isEditable());
    EXPECT_GE(options.width(), 288);
    EXPECT_GE(options.height(), 310);
    EXPECT_GE(o->EdServer->width(), 177);
    EXPECT_GE(o->EdTestAdd->width(), 245);
    EXPECT_NE(options.minimumSize(), options.maximumSize());
    // The focus chain also holds widgets on hidden pages, so one list can run through all the
    // pages and end at the buttons without switching between them.
    ExpectTabOrder(&options, {"CBAbout", "CBGroups", "CBMimeType", "CBTest", "EdTestAdd", "EdServer", "EdPort",
                              "CBSecurity", "CBAuth", "EdUser", "BPassword", "EdGreeting", "EdReplyTo",
                              "CBUnsubscribe", "EdUnsubscribe", "BOk", "BCancel"});
    ExpectNothingClipped(&options);
    EXPECT_EQ(o->PageControl1->tabText(1), "Mail Server");
    EXPECT_EQ(o->CBAuth->text(), "Use authentication");
    o->PageControl1->setCurrentWidget(o->TabSheet2);
    QApplication::processEvents();
    ExpectNothingClipped(&options);
    EXPECT_EQ(o->PageControl1->tabText(2), "Messages");
    o->PageControl1->setCurrentWidget(o->TabSheet3);
    QApplication::processEvents();
    ExpectNothingClipped(&options);
    EXPECT_GE(o->CBTest->width(), o->CBTest->sizeHint().width());
    options.close();

    TFViewMsg viewer(nullptr);
    viewer.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&viewer));
    EXPECT_EQ(viewer.windowTitle(), "View Report");
    EXPECT_GE(viewer.width(), 459);
    EXPECT_GE(viewer.height(), 295);
    EXPECT_EQ(viewer.MMsg()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The viewer wraps its lines: no sideways scrolling.
    EXPECT_EQ(viewer.MMsg()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(Find<QPushButton>(&viewer, "Button1")->text(), "&OK");
    ExpectNothingClipped(&viewer);
    viewer.close();

    // The message preview: every part shows whole, the keyboard goes top to bottom.
    TFMailPreview preview(nullptr);
    preview.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
    EXPECT_GE(preview.width(), 640);
    EXPECT_GE(preview.height(), 520);
    ExpectTabOrder(&preview, {"BPrevContact", "BNextContact", "TVFields", "PageParts", "MPlain", "MHtml", "TVFiles",
                              "BContactHtml", "BHelp", "BClose"});
    // A label's Alt key moves the focus only through its buddy, so without this link the list
    // could not be reached by the label's key.
    EXPECT_EQ(Find<QLabel>(&preview, "LFields")->buddy(), Find<QWidget>(&preview, "TVFields"));
    ExpectNothingClipped(&preview);
    preview.close();

    TAboutB1 about(nullptr);
    // The real text goes in before the box is shown, so that the sizes below are those of the box
    // with its full text.
    about.Id1()->setText(QStr(Txt(txAboutText)));
    about.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&about));
    EXPECT_GE(about.width(), 319);
    EXPECT_GE(about.height(), 256);
    EXPECT_GE(about.Id1()->width(), 289);
    // The clipping check skips wrapped labels, so the height is compared with what the text needs
    // at the width it actually got.
    EXPECT_GE(about.Id1()->height(), about.Id1()->heightForWidth(about.Id1()->width()));
    EXPECT_EQ(Find<QPushButton>(&about, "OKButton")->text(), "&OK");
    Find<QFrame>(&about, "Panel1");
    Find<QFrame>(&about, "Bevel1");
    ExpectNothingClipped(&about);
    about.close();
}

// The form is set up on a plain QDialog, so only the design is tested, with no sending behind it.
TEST_F(Design, ProgressDialogForm) {
    QDialog form;
    Ui::TTFPro pro;
    pro.setupUi(&form);
    EXPECT_EQ(form.windowTitle(), "Processing");
    for (QLabel* l : {pro.Label1, pro.Label2, pro.Label3}) {
        EXPECT_TRUE(l->text().isEmpty());
        // alignment() also carries the vertical flag, so it is masked first: a centred label holds
        // 0x84, and masking leaves 0x04, which is AlignHCenter.
        EXPECT_EQ(l->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    }
    EXPECT_EQ(pro.PBar->minimum(), 0);
    EXPECT_EQ(pro.PBar->maximum(), 100);
    EXPECT_EQ(pro.BCancel->text(), "&Cancel");
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_GE(pro.PBar->width(), 237);
    // The three labels are empty at this point and are passed over, so for this form the check
    // concerns the button's caption.
    ExpectNothingClipped(&form);
}

}  // namespace
}  // namespace zarvo::test

#include "support/clientfixture.h"
#include "support/guimain.h"

#include "gui/masterpass.h"
#include "signin/intake.h"
#include "signin/probe.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QMenuBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTimer>

#include <cmath>

using namespace quorell;
using namespace quorell::test;

// Stands in for the browser. QDesktopServices calls its handler by method name through the
// meta-object system, which is why this needs Q_OBJECT and a slot instead of a plain function.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // The name and the single QUrl parameter must match what setUrlHandler() is given as "open". A
    // mismatch shows only at run time, as an empty list.
    void open(const QUrl &url) { opened << url; }
};

class TestEntry1 : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowHasFixedClientAreaAndStaysOnTop();
    void componentsStandWhereTheLayoutPutsThem_data();
    void componentsStandWhereTheLayoutPutsThem();
    void captionsColoursAndHints();
    void describedColoursKeepTheirLightBackgroundOnADarkDesktop();
    void disabledWidgetsKeepTheStylesDisabledColours_data();
    void disabledWidgetsKeepTheStylesDisabledColours();
    void logoAndLinkTellAssistiveTechnologyWhatAClickDoes();
    void onlyCodeBoxAndProceedTakeFocusInThatOrder();
    void returnAndEscapeNeverPressProceed();
    void formCreateSetsAppKeyAndApplicationIcon();
    void closesWhileProceedIsEnabledOnly();
    void refusedQuitKeepsTheWindow();
    void logoShowsTheAboutMessage_data();
    void logoShowsTheAboutMessage();
    void productListLinkOpensAppsPage_data();
    void productListLinkOpensAppsPage();
    void codeIntakeTrimsAndChecksTheCode_data();
    void codeIntakeTrimsAndChecksTheCode();

private:
    // The window is opened on settings made from this directory, so the directory has to outlive
    // it. cleanup() sets the order of destruction by hand.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm1> form;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestEntry1::init()
{
    // The watchdog comes first so that it is already there while the window opens, and not just
    // during the test body.
    watchdog = std::make_unique<ModalWatchdog>();
    dir = std::make_unique<QTemporaryDir>();
    form = OpenMainWindow(TestSettings(*dir));
    // A failure here makes Qt Test skip the test function, so the tests may use form without a
    // null check.
    QVERIFY(form);
}

void TestEntry1::cleanup()
{
    // The window goes before the directory its settings were made from, because QTemporaryDir
    // deletes its folder when destroyed. The watchdog goes last and still covers the closing of
    // the window.
    form.reset();
    dir.reset();
    watchdog.reset();
}

void TestEntry1::windowHasFixedClientAreaAndStaysOnTop()
{
    // Equal size, minimum and maximum are what make the window fixed: a layout or a user can't
    // move it off 396 by 370.
    QCOMPARE(form->size(), QSize(396, 370));
    QCOMPARE(form->minimumSize(), QSize(396, 370));
    QCOMPARE(form->maximumSize(), QSize(396, 370));
    // The central widget starts at y 0 and has the full 370 pixels of height, so the empty menu
    // bar takes no room from it.
    QCOMPARE(form->centralWidget()->geometry(), QRect(0, 0, 396, 370));
    QCOMPARE(form->windowTitle(), QStringLiteral("Orvantis Quorell"));
    QVERIFY(form->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(form->windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(form->windowFlags() & Qt::WindowMaximizeButtonHint));
    auto *menu = Find<QMenuBar>(form.get(), "MainMenu1");
    QVERIFY(menu);
    QVERIFY(menu->actions().isEmpty());
    const QRect screen = form->screen()->availableGeometry();
    // QRect::center() works in whole pixels, so a centred frame may be one pixel off when a width
    // or height doesn't halve evenly.
    QVERIFY(qAbs(form->frameGeometry().center().x() - screen.center().x()) <= 1);
    QVERIFY(qAbs(form->frameGeometry().center().y() - screen.center().y()) <= 1);
    QVERIFY(!form->Timer1->isActive());
}

void TestEntry1::componentsStandWhereTheLayoutPutsThem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // Positions are relative to the parent widget, given as x, y, width and height.
    QTest::newRow("code box") << u"ovxcode"_qs << QRect(88, 48, 250, 22);
    QTest::newRow("Proceed") << u"Button1"_qs << QRect(163, 72, 75, 25);
    QTest::newRow("explanation") << u"Label2"_qs << QRect(88, 104, 250, 88);
    QTest::newRow("product-list link") << u"Label3"_qs << QRect(88, 208, 250, 104);
    // The logo spans x 16 to 105 and y 7 to 96, while the code box starts at x 88, y 48. They
    // share a strip 18 pixels wide, so stacking order matters, and the focus test probes it at
    // (95, 55).
    QTest::newRow("logo") << u"Image1"_qs << QRect(16, 7, 90, 90);
}

void TestEntry1::componentsStandWhereTheLayoutPutsThem()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    auto *widget = form->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
}

void TestEntry1::captionsColoursAndHints()
{
    auto *label1 = Find<QLabel>(form.get(), "Label1");
    QCOMPARE(label1->pos(), QPoint(88, 24));
    QVERIFY(label1->font().bold());
    QCOMPARE(label1->buddy(), Find<QWidget>(form.get(), "ovxcode"));
    // The captions' words are tst_texts'.
    auto *label3 = Find<QLabel>(form.get(), "Label3");
    QVERIFY(label3->font().italic());
    QCOMPARE(label3->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(label3->palette().color(QPalette::WindowText), QColor(0, 0, 0xFF));
    auto *footer = Find<QLabel>(form.get(), "Label4");
    QCOMPARE(footer->text().count(u'\n'), 1);
    QCOMPARE(footer->font().pixelSize(), 11);
    QCOMPARE(footer->y(), 320);
    QCOMPARE(footer->palette().color(QPalette::WindowText), QColor(0xA6, 0xCA, 0xF0));
    QCOMPARE(Find<QLabel>(form.get(), "Image1")->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(Find<QLabel>(form.get(), "Image1")->pixmap().size(), QSize(64, 64));

    // The window's sky blue does not reach the prompt and the explanation.
    QCOMPARE(form->palette().color(QPalette::WindowText), QColor(0xA6, 0xCA, 0xF0));
    const QColor paletteText = form->style()->standardPalette().color(QPalette::WindowText);
    QCOMPARE(label1->palette().color(QPalette::WindowText), paletteText);
    QCOMPARE(
        Find<QLabel>(form.get(), "Label2")->palette().color(QPalette::WindowText), paletteText);
    auto *code = Find<QLineEdit>(form.get(), "ovxcode");
    QCOMPARE(code->palette().color(QPalette::Text), QColor(0xFF, 0, 0));
    QVERIFY(code->text().isEmpty());
    QVERIFY(code->maxLength() > 1000000);

    // Every label is plain text: a caption is never read as HTML.
    for (QLabel *label : form->findChildren<QLabel *>()) {
        if (!label->text().isEmpty())
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    // The hint belongs to Proceed alone.
    for (QWidget *widget : form->findChildren<QWidget *>()) {
        QCOMPARE(widget->toolTip().isEmpty(), widget->objectName() != u"Button1"_qs);
    }
}

namespace {

// WCAG's contrast ratio of two colours, from 1 (none) to 21.
double Contrast(const QColor &one, const QColor &other)
{
    const auto luminance = [](const QColor &colour) {
        const auto linear = [](double c) {
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF())
            + 0.0722 * linear(colour.blueF());
    };
    const double a = luminance(one), b = luminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

} // namespace

// The described colours were chosen for a light window: on a dark desktop palette the window
// keeps a light one, and the links, the code's red and the labels stay readable (the red on
// white is as readable as FF0000 can be, 4.0:1).
void TestEntry1::describedColoursKeepTheirLightBackgroundOnADarkDesktop()
{
    const QPalette usual = QApplication::palette();
    QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x24, 0x24, 0x24));
    dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
    dark.setColor(QPalette::Text, QColor(0xEE, 0xEE, 0xEE));
    QApplication::setPalette(dark);
    const auto restore = qScopeGuard([&usual] { QApplication::setPalette(usual); });
    form.reset();
    form = OpenMainWindow(TestSettings(*dir));
    QVERIFY(form);
    const auto on = [](QWidget *widget, QPalette::ColorRole text, QPalette::ColorRole ground) {
        return Contrast(widget->palette().color(text), widget->palette().color(ground));
    };
    const double link
        = on(Find<QWidget>(form.get(), "Label3"), QPalette::WindowText, QPalette::Window);
    QVERIFY2(link >= 4.5, qPrintable(QString::number(link)));
    const double code = on(Find<QWidget>(form.get(), "ovxcode"), QPalette::Text, QPalette::Base);
    QVERIFY2(code >= 3.99, qPrintable(QString::number(code)));
    for (const char *label : { "Label1", "Label2" }) {
        const double text
            = on(Find<QWidget>(form.get(), label), QPalette::WindowText, QPalette::Window);
        QVERIFY2(text >= 4.5, qPrintable(QString::number(text)));
    }
    QCOMPARE(Find<QLabel>(form.get(), "Label3")->palette().color(QPalette::WindowText),
        QColor(0, 0, 0xFF));

    TForm2 dialog(TestSettings(*dir));
    const double password = on(Find<QWidget>(&dialog, "Edit1"), QPalette::Text, QPalette::Base);
    QVERIFY2(password >= 4.5, qPrintable(QString::number(password)));
    QVERIFY(Find<QWidget>(&dialog, "Edit1")->palette().color(QPalette::Base).lightness() > 200);
    const double help
        = on(Find<QWidget>(&dialog, "Label3"), QPalette::WindowText, QPalette::Window);
    QVERIFY2(help >= 4.5, qPrintable(QString::number(help)));
}

void TestEntry1::disabledWidgetsKeepTheStylesDisabledColours_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QPalette::ColorRole>("role");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("Proceed's sky-blue caption")
        << u"Button1"_qs << QPalette::ButtonText << QColor(0xA6, 0xCA, 0xF0);
    QTest::newRow("the code box's red text")
        << u"ovxcode"_qs << QPalette::Text << QColor(0xFF, 0, 0);
    QTest::newRow("the footer") << u"Label4"_qs << QPalette::WindowText << QColor(0xA6, 0xCA, 0xF0);
}

void TestEntry1::disabledWidgetsKeepTheStylesDisabledColours()
{
    QFETCH(QString, name);
    QFETCH(QPalette::ColorRole, role);
    QFETCH(QColor, colour);
    auto *widget = form->findChild<QWidget *>(name);
    QVERIFY(widget);
    const QPalette palette = widget->palette();
    QCOMPARE(palette.color(QPalette::Active, role), colour);
    // The inactive group is checked too, as otherwise the colour would change whenever another
    // window takes the focus.
    QCOMPARE(palette.color(QPalette::Inactive, role), colour);
    // During a cool-down Proceed must look as disabled as any other disabled button.
    QVERIFY(palette.color(QPalette::Disabled, role) != colour);
    // QPalette::setColor() without a group writes to all three groups, the disabled one included.
    // The disabled colour therefore has to be put back from the style, and this comparison fails
    // if that step is dropped.
    QCOMPARE(palette.color(QPalette::Disabled, role),
        widget->style()->standardPalette().color(QPalette::Disabled, role));
}

void TestEntry1::logoAndLinkTellAssistiveTechnologyWhatAClickDoes()
{
    // Both widgets are labels, which Qt reports as static text without a press action. The roles
    // and actions expected here exist only if the client supplies them.
    const QList<QPair<const char *, QAccessible::Role>> pressable
        = { { "Image1", QAccessible::Button }, { "Label3", QAccessible::Link } };
    for (const auto &[name, role] : pressable) {
        QWidget *widget = Find<QWidget>(form.get(), name);
        QAccessibleInterface *item = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(item);
        QVERIFY2(!item->text(QAccessible::Name).isEmpty(), name);
        QVERIFY2(item->text(QAccessible::Description).startsWith(u"Click to "_qs), name);
        QCOMPARE(item->role(), role);
        QVERIFY(item->actionInterface());
        QVERIFY(item->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::pressAction()));
        // Pressable, yet still out of the keyboard's way.
        QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    }
    // What a person sees on the link is in its name, so that saying it presses it.
    auto *link = Find<QLabel>(form.get(), "Label3");
    QCOMPARE(QAccessible::queryAccessibleInterface(link)->text(QAccessible::Name), link->text());
    // The menu bar has no items and does not show: it is not announced.
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(form.get());
    // The name check above can't catch this, because a hidden menu bar could still be listed as a
    // child of the window.
    for (int i = 0; i < window->childCount(); ++i)
        QVERIFY(window->child(i)->role() != QAccessible::MenuBar);
    // Without this, a window that reported no children at all would pass the loop above.
    QVERIFY(window->childCount() > 0);
}

namespace {

// A click as the mouse gives it, or as a screen reader asks for it through the press action
// (which acts once the call has returned).
void Activate(QWidget *widget, bool byPressAction)
{
    if (byPressAction) {
        QAccessible::queryAccessibleInterface(widget)->actionInterface()->doAction(
            QAccessibleActionInterface::pressAction());
        // Runs the event loop so that the delayed press takes effect before the caller compares
        // results.
        QTest::qWait(50);
    } else {
        // The point (10, 10) lies inside both the 90 by 90 logo and the 250 by 104 link.
        QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(10, 10));
    }
}

} // namespace

void TestEntry1::onlyCodeBoxAndProceedTakeFocusInThatOrder()
{
    QWidget *code = Find<QWidget>(form.get(), "ovxcode");
    QWidget *proceed = Find<QWidget>(form.get(), "Button1");
    for (QWidget *widget : form->centralWidget()->findChildren<QWidget *>()) {
        if (widget != code && widget != proceed)
            QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    }
    form->activateWindow();
    // QApplication::focusWidget() returns null while no window of the program is active, so the
    // Tab checks can't start earlier.
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    code->setFocus();
    QTest::keyClick(code, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), proceed);
    QTest::keyClick(proceed, Qt::Key_Tab);
    // The second Tab leads straight back to the code box, which shows that there is no third stop.
    QCOMPARE(QApplication::focusWidget(), code);
    // Both stay above the logo, which overlaps the code box.
    QCOMPARE(form->centralWidget()->childAt(QPoint(95, 55)), code);
}

void TestEntry1::returnAndEscapeNeverPressProceed()
{
    auto *code = Find<QLineEdit>(form.get(), "ovxcode");
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    QSignalSpy clicks(proceed, &QPushButton::clicked);
    // The code has no hyphen, so if a key did press Proceed, the press would end at the bad-code
    // message and not close the window.
    code->setText(u"ab12"_qs);
    for (QWidget *target : { static_cast<QWidget *>(code), static_cast<QWidget *>(proceed) }) {
        // Key_Return is the main key and Key_Enter the one on the keypad; Qt reports them
        // separately. Escape is in the list because it must not close the window either.
        for (Qt::Key key : { Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape })
            QTest::keyClick(target, key);
    }
    QCOMPARE(clicks.count(), 0);
    QVERIFY(form->isVisible());
}

void TestEntry1::formCreateSetsAppKeyAndApplicationIcon()
{
    // The settings are built a second time from the same directory, so this relies on
    // TestSettings() giving the same key text on both calls.
    QCOMPARE(form->appkey, AppKeyFrom(TestSettings(*dir).appKeyText));
    QCOMPARE(form->appkey.size(), std::size_t(17));
    QVERIFY(!QApplication::windowIcon().isNull());
    // QIcon has no comparison operator, so both icons are rendered at the same size and compared
    // pixel by pixel.
    QCOMPARE(
        QApplication::windowIcon().pixmap(64).toImage(), form->windowIcon().pixmap(64).toImage());
    QVERIFY(form->savedhint.isEmpty());
}

void TestEntry1::closesWhileProceedIsEnabledOnly()
{
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    proceed->setEnabled(false);
    // close() returns false when the window refuses its close event. The same call must succeed
    // below once Proceed is enabled, so the button's state alone decides.
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    proceed->setEnabled(true);
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
}

void TestEntry1::refusedQuitKeepsTheWindow()
{
    Find<QPushButton>(form.get(), "Button1")->setEnabled(false);
    QEvent quit(QEvent::Quit);
    // sendEvent() delivers before it returns, so the accepted flag can be read on the next line.
    // Posting is no option, since the event lives on the stack.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &quit);
    QVERIFY(!quit.isAccepted());
    QVERIFY(form->isVisible());
}

void TestEntry1::logoShowsTheAboutMessage_data()
{
    QTest::addColumn<bool>("byPressAction");
    QTest::newRow("clicked") << false;
    QTest::newRow("pressed by a screen reader") << true;
}

void TestEntry1::logoShowsTheAboutMessage()
{
    QFETCH(bool, byPressAction);
    QStringList shown;
    DismissNextMessage(&shown);
    Activate(Find<QWidget>(form.get(), "Image1"), byPressAction);
    // One box of eight lines (their words are tst_texts').
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown.front().split(u'\n').size(), 8);
    QVERIFY(form->isVisible());
    QVERIFY(Find<QWidget>(form.get(), "Button1")->isEnabled());
}

void TestEntry1::productListLinkOpensAppsPage_data()
{
    // Columns and rows go to the table of the test now being prepared, so calling the other data
    // function reuses its two rows here.
    logoShowsTheAboutMessage_data();
}

void TestEntry1::productListLinkOpensAppsPage()
{
    QFETCH(bool, byPressAction);
    UrlRecorder recorder;
    // While this handler is set, https addresses go to the recorder and no browser starts.
    QDesktopServices::setUrlHandler(u"https"_qs, &recorder, "open");
    Activate(Find<QWidget>(form.get(), "Label3"), byPressAction);
    // Removed before the comparison, because a failing QCOMPARE returns at once and would leave
    // the handler pointing at a destroyed recorder.
    QDesktopServices::unsetUrlHandler(u"https"_qs);
    // The page that opens is not the address written in the link's caption, so the two must be
    // kept apart when either changes.
    QCOMPARE(recorder.opened, QList<QUrl> { QUrl(u"https://signin.test.example:8443/apps/"_qs) });
    QVERIFY(form->isVisible());
}

void TestEntry1::codeIntakeTrimsAndChecksTheCode_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("accepted");
    // "shown" is what the box holds after the click: the trimmed text is written back, so "  ab-12
    // " becomes "ab-12", whether or not the code is then accepted.
    QTest::newRow("blanks around are removed") << u"  ab-12  "_qs << u"ab-12"_qs << true;
    QTest::newRow("tabs around are removed, an inner tab stays")
        << u"\ta\tb-12\t"_qs << u"a\tb-12"_qs << true;
    // QString::trimmed() would remove U+00A0 as well, so replacing the intake's trimming with it
    // breaks this row.
    QTest::newRow("no-break spaces stay")
        << u"\u00a0ab-12\u00a0"_qs << u"\u00a0ab-12\u00a0"_qs << true;
    // A hyphen counts at any position, even with nothing before it or, in the next row, nothing
    // after it.
    QTest::newRow("leading hyphen") << u"-12"_qs << u"-12"_qs << true;
    QTest::newRow("trailing hyphen") << u"ab-"_qs << u"ab-"_qs << true;
    QTest::newRow("non-ASCII prefix") << u"é-1"_qs << u"é-1"_qs << true;
    QTest::newRow("no hyphen") << u"ab12"_qs << u"ab12"_qs << false;
    QTest::newRow("en dash is no hyphen") << u"ab\u201312"_qs << u"ab\u201312"_qs << false;
    QTest::newRow("empty") << QString() << QString() << false;
    // Three blanks are trimmed to nothing, so the box ends up empty and the code is refused like
    // an empty one.
    QTest::newRow("blanks only") << u"   "_qs << QString() << false;
}

void TestEntry1::codeIntakeTrimsAndChecksTheCode()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, accepted);
    auto *code = Find<QLineEdit>(form.get(), "ovxcode");
    code->setText(typed);
    QStringList messages;
    DismissNextMessage(&messages);
    Find<QPushButton>(form.get(), "Button1")->click();
    QCOMPARE(code->text(), shown);
    // An accepted code goes on to look for the identity tool, which these settings lack:
    // that stage shows its own message and closes the window.
    const QString expected
        = QString::fromUtf8(accepted ? kIncompatibleMessage.data() : kBadCodeMessage.data());
    QCOMPARE(messages, QStringList { expected });
    QCOMPARE(form->isVisible(), !accepted);
    QVERIFY(Find<QWidget>(form.get(), "Button1")->isEnabled());
}

// The moc output is included below because the classes with Q_OBJECT are defined in this source
// file and not in a header.
QUORELL_GUI_TEST_MAIN(TestEntry1)
#include "tst_entry1.moc"

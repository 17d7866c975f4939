#include "support/clientfixture.h"
#include "support/guimain.h"

#include "gui/entry1.h"
#include "gui/masterpass.h"

#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

using namespace quorell;
using namespace quorell::test;

namespace {

// What a person would see cut: a text that needs more room than its component has, or a
// component that reaches past its window. Read from each widget's own size hints, not from
// the client's fitting.
// The content is a window's own, or, where it scrolls, the widget that holds its components.
QStringList CutTexts(QWidget *window, QWidget *content = nullptr)
{
    auto *mainWindow = qobject_cast<QMainWindow *>(window);
    if (content == nullptr)
        content = mainWindow != nullptr ? mainWindow->centralWidget() : window;
    QStringList cut;
    const QRect inside(QPoint(0, 0), content->size());
    for (QWidget *widget : content->findChildren<QWidget *>()) {
        if (!widget->isVisibleTo(window) || widget->window() != window)
            continue;
        const QString name = widget->objectName();
        const QRect where(widget->mapTo(content, QPoint(0, 0)), widget->size());
        bool fits = true;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            if (label->text().isEmpty())
                continue;
            fits = label->wordWrap() ? label->heightForWidth(label->width()) <= label->height()
                    && label->minimumSizeHint().width() <= label->width()
                                     : label->sizeHint().width() <= label->width()
                    && label->sizeHint().height() <= label->height();
        } else if (auto *button = qobject_cast<QPushButton *>(widget)) {
            fits = button->fontMetrics().horizontalAdvance(button->text()) < button->width()
                && button->sizeHint().height() <= button->height();
        } else if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
            fits = edit->sizeHint().height() <= edit->height();
        } else {
            continue;
        }
        if (!fits)
            cut << name + u" cut at "_qs + QString::number(widget->width()) + u'x'
                    + QString::number(widget->height());
        if (!inside.contains(where))
            cut << name + u" outside its window"_qs;
    }
    return cut;
}

bool FitsTheScreen(QWidget *window)
{
    return window->frameGeometry().width() <= 1280 && window->frameGeometry().height() <= 800;
}

} // namespace

// A person who set a large desktop font reads every text whole, in windows that still fit
// a small screen.
class TestLargeFont : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void mainWindowShowsEveryText();
    void passwordDialogAndItsInputBoxShowEveryText();
    void windowsStayWithinTheScreenAtAThirtyPointFont();

private:
    QFont usualFont;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestLargeFont::initTestCase()
{
    usualFont = QApplication::font();
    QFont large = usualFont;
    large.setPointSizeF(usualFont.pointSizeF() * 1.6);
    QApplication::setFont(large);
}

void TestLargeFont::cleanupTestCase()
{
    QApplication::setFont(usualFont);
}

void TestLargeFont::init()
{
    watchdog = std::make_unique<ModalWatchdog>();
    dir = std::make_unique<QTemporaryDir>();
}

void TestLargeFont::cleanup()
{
    dir.reset();
    watchdog.reset();
}

void TestLargeFont::mainWindowShowsEveryText()
{
    const auto form = OpenMainWindow(TestSettings(*dir));
    QVERIFY(form);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(CutTexts(form.get()), QStringList());
    QVERIFY(form->width() > 396 && form->height() > 370);
    // Still a fixed-size window, now of the size its texts need.
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QVERIFY2(FitsTheScreen(form.get()), qPrintable(QString::number(form->height())));
}

void TestLargeFont::passwordDialogAndItsInputBoxShowEveryText()
{
    // No store: Start asks for the password again in an input box.
    TForm2 dialog(TestSettings(*dir));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(CutTexts(&dialog), QStringList());
    QVERIFY(dialog.width() > 310 && dialog.height() > 268);
    QVERIFY(FitsTheScreen(&dialog));

    QStringList inputBoxCut { u"no input box"_qs };
    bool inputBoxFits = false;
    OnNextModal(
        [&](QWidget *modal) {
            if (auto *input = qobject_cast<QInputDialog *>(modal)) {
                inputBoxCut = CutTexts(input);
                inputBoxFits = FitsTheScreen(input);
                input->reject();
            }
        },
        &dialog);
    Find<QLineEdit>(&dialog, "Edit1")->setText(u"secret"_qs);
    Find<QPushButton>(&dialog, "Button1")->click();
    QCOMPARE(inputBoxCut, QStringList());
    QVERIFY(inputBoxFits);
}

namespace {

// Whether the whole of a widget is in sight, not clipped by its window or a scrolled view.
bool WhollyInSight(QWidget *widget)
{
    return widget->isVisible() && widget->visibleRegion().boundingRect() == widget->rect();
}

// Whether the window's frame stands within its screen's available area.
bool WithinTheScreen(QWidget *window)
{
    return window->screen()->availableGeometry().contains(window->frameGeometry());
}

} // namespace

// With a 30-point font on a 1024x768 screen the forms need more room than the screen has:
// their windows still fit it, their content scrolls, and the code box, Proceed and Start are
// in sight and reached by the keyboard.
void TestLargeFont::windowsStayWithinTheScreenAtAThirtyPointFont()
{
    QFont thirty = usualFont;
    thirty.setPointSize(30);
    QApplication::setFont(thirty);
    const auto restore = qScopeGuard([this] {
        QFont large = usualFont;
        large.setPointSizeF(usualFont.pointSizeF() * 1.6);
        QApplication::setFont(large);
    });

    const auto form = OpenMainWindow(TestSettings(*dir));
    QVERIFY(form);
    form->show();
    QVERIFY(QTest::qWaitForWindowActive(form.get()));
    QVERIFY2(WithinTheScreen(form.get()),
        qPrintable(
            u"%1x%2"_qs.arg(form->frameGeometry().width()).arg(form->frameGeometry().height())));
    QVERIFY(form->findChild<QWidget *>(u"formScroll"_qs));
    auto *code = Find<QLineEdit>(form.get(), "ovxcode");
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    QVERIFY(WhollyInSight(code));
    QVERIFY(WhollyInSight(proceed));
    code->setFocus();
    QTest::keyClick(code, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), proceed);
    QVERIFY(WhollyInSight(proceed));
    QCOMPARE(CutTexts(form.get(), form->findChild<QWidget *>(u"centralwidget"_qs)), QStringList());
    // The footer keeps its 11 pixels whatever the desktop's font.
    QCOMPARE(Find<QLabel>(form.get(), "Label4")->font().pixelSize(), 11);
    form->close();

    TForm2 dialog(TestSettings(*dir));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QVERIFY2(WithinTheScreen(&dialog),
        qPrintable(
            u"%1x%2"_qs.arg(dialog.frameGeometry().width()).arg(dialog.frameGeometry().height())));
    auto *password = Find<QLineEdit>(&dialog, "Edit1");
    auto *start = Find<QPushButton>(&dialog, "Button1");
    QVERIFY(WhollyInSight(password));
    QVERIFY(WhollyInSight(start));
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), start);
    QVERIFY(WhollyInSight(start));
    QTest::keyClick(start, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), password);
    QCOMPARE(CutTexts(&dialog, dialog.findChild<QWidget *>(u"formContent"_qs)), QStringList());
}

QUORELL_GUI_TEST_MAIN(TestLargeFont)
#include "tst_largefont.moc"

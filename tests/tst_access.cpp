#include "support/clientfixture.h"
#include "support/guimain.h"

#include "gui/access.h"
#include "gui/masterpass.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputDialog>

using namespace quorell;
using namespace quorell::test;

namespace {

// What assistive technology could learn of a box: the text of each event Qt sends for it,
// and what its accessible interface answers right after.
struct Heard {
    QAccessible::Event type = QAccessible::InvalidEvent;
    QString text; // an event's text; the interface's answers below
    QString name;
    QString value;
    QStringList texts; // the text interface's answers, at every offset and boundary
};

QList<Heard> heard;

QStringList TextAnswers(QAccessibleTextInterface *text)
{
    QStringList answers;
    if (text == nullptr)
        return answers;
    const int count = text->characterCount();
    answers << text->text(0, count);
    for (int offset = 0; offset <= count; ++offset) {
        for (const auto boundary : { QAccessible::CharBoundary, QAccessible::WordBoundary,
                 QAccessible::SentenceBoundary, QAccessible::ParagraphBoundary,
                 QAccessible::LineBoundary, QAccessible::NoBoundary }) {
            int start = 0, end = 0;
            answers << text->textAtOffset(offset, boundary, &start, &end)
                    << text->textBeforeOffset(offset, boundary, &start, &end)
                    << text->textAfterOffset(offset, boundary, &start, &end);
        }
    }
    return answers;
}

// Stands where the platform's bridge would: below the client's own handler, it gets what the
// bridge would get.
void Record(QAccessibleEvent *event)
{
    Heard one;
    one.type = event->type();
    if (qobject_cast<QLineEdit *>(event->object()) == nullptr)
        return;
    switch (event->type()) {
    case QAccessible::TextInserted:
        one.text = static_cast<QAccessibleTextInsertEvent *>(event)->textInserted();
        break;
    case QAccessible::TextRemoved:
        one.text = static_cast<QAccessibleTextRemoveEvent *>(event)->textRemoved();
        break;
    case QAccessible::TextUpdated: {
        const auto *update = static_cast<QAccessibleTextUpdateEvent *>(event);
        one.text = update->textRemoved() + update->textInserted();
        break;
    }
    case QAccessible::ValueChanged:
        one.text = static_cast<QAccessibleValueChangeEvent *>(event)->value().toString();
        break;
    default:
        break;
    }
    // What a password box answers (Qt's own interface for a box that shows its text would loop
    // for ever, asked for the word at its end).
    const auto *edit = static_cast<QLineEdit *>(event->object());
    QAccessibleInterface *box = event->accessibleInterface();
    if (box != nullptr && edit->echoMode() != QLineEdit::Normal) {
        one.name = box->text(QAccessible::Name);
        one.value = box->text(QAccessible::Value);
        one.texts = TextAnswers(box->textInterface());
    }
    heard << one;
}

bool OnlyEcho(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c == u'*'; });
}

} // namespace

// What a screen reader gets of the client's windows.
class TestAccess : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void passwordNeverReachesAssistiveTechnology_data();
    void passwordNeverReachesAssistiveTechnology();
    void codeBoxGivesItsWholeTextWithTheCaretAtTheEnd();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestAccess::initTestCase()
{
    // The bridge comes on once it has reached the accessibility bus.
    QTRY_VERIFY2_WITH_TIMEOUT(QAccessible::isActive(),
        "no accessibility bridge: run the test within tests/atspi-session", 10000);
    // Where the platform's bridge would be; the client's start puts its own above it.
    QAccessible::installUpdateHandler(&Record);
    InstallAccessibility();
}

void TestAccess::cleanupTestCase()
{
    QAccessible::installUpdateHandler(nullptr);
}

void TestAccess::init()
{
    watchdog = std::make_unique<ModalWatchdog>(20000);
    dir = std::make_unique<QTemporaryDir>();
    heard.clear();
}

void TestAccess::cleanup()
{
    watchdog.reset();
    dir.reset();
}

void TestAccess::passwordNeverReachesAssistiveTechnology_data()
{
    QTest::addColumn<bool>("retypeBox"); // else the password dialog's own box
    QTest::addColumn<QString>("edit");
    for (const bool retype : { false, true }) {
        const char *box = retype ? "the retype box" : "the password box";
        QTest::addRow("%s: typed", box) << retype << u"type"_qs;
        QTest::addRow("%s: typed, then Backspace, Home and Delete", box) << retype << u"erase"_qs;
        QTest::addRow("%s: typed, then typed over when all is selected", box)
            << retype << u"over"_qs;
        QTest::addRow("%s: pasted", box) << retype << u"paste"_qs;
        QTest::addRow("%s: set by the program, then cleared", box) << retype << u"set"_qs;
    }
}

// Whatever happens in a password box, its events, name, value and text hold no character of
// the password: only "*", one for each.
void TestAccess::passwordNeverReachesAssistiveTechnology()
{
    QFETCH(bool, retypeBox);
    QFETCH(QString, edit);
    const QString password = u"Quorell-Secret 7"_qs;
    const auto act = [&](QLineEdit *box) {
        box->setFocus();
        if (edit == u"paste"_qs) {
            QGuiApplication::clipboard()->setText(password);
            QTest::keyClick(box, Qt::Key_V, Qt::ControlModifier);
        } else if (edit == u"set"_qs) {
            box->setText(password);
            box->clear();
        } else {
            QTest::keyClicks(box, password);
        }
        if (edit == u"erase"_qs) {
            QTest::keyClick(box, Qt::Key_Backspace);
            QTest::keyClick(box, Qt::Key_Home);
            QTest::keyClick(box, Qt::Key_Delete);
        } else if (edit == u"over"_qs) {
            QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(box, u"Other 9"_qs);
        }
    };

    TForm2 dialog(TestSettings(*dir));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *passwordBox = Find<QLineEdit>(&dialog, "Edit1");
    bool retyped = false;
    if (retypeBox) {
        QTest::keyClicks(passwordBox, u"first"_qs);
        OnNextModal(
            [&](QWidget *modal) {
                auto *input = qobject_cast<QInputDialog *>(modal);
                QVERIFY(input != nullptr);
                auto *box = input->findChild<QLineEdit *>();
                QVERIFY(box != nullptr);
                heard.clear();
                act(box);
                retyped = true;
                input->reject();
            },
            &dialog);
        Find<QPushButton>(&dialog, "Button1")->click();
        QVERIFY(retyped);
    } else {
        act(passwordBox);
    }

    QVERIFY2(!heard.isEmpty(), "no accessibility event reached the handler below the client's");
    int inserted = 0;
    for (const Heard &one : heard) {
        const QString what = u"event "_qs + QString::number(one.type) + u": "_qs;
        QVERIFY2(OnlyEcho(one.text), qPrintable(what + one.text));
        QVERIFY2(OnlyEcho(one.value), qPrintable(what + u"value "_qs + one.value));
        QVERIFY2(!one.name.contains(u"Quorell"_qs) && !one.name.contains(u"Other"_qs),
            qPrintable(what + u"name "_qs + one.name));
        for (const QString &text : one.texts)
            QVERIFY2(OnlyEcho(text), qPrintable(what + u"text "_qs + text));
        if (one.type == QAccessible::TextInserted || one.type == QAccessible::TextUpdated)
            inserted += int(one.text.size());
    }
    // The echo still tells how many characters there are, as the box shows them.
    QVERIFY2(inserted >= 7, qPrintable(QString::number(inserted)));
}

// Orca reads a text box on focus by its attribute runs: with Qt's runs of no length it read the
// code without its last character. Asked at the end of the text, Qt's own interface also loops
// for ever for a word or a sentence.
void TestAccess::codeBoxGivesItsWholeTextWithTheCaretAtTheEnd()
{
    const Settings settings = TestSettings(*dir);
    const std::unique_ptr<TForm1> form = OpenMainWindow(settings);
    QVERIFY(form);
    auto *code = Find<QLineEdit>(form.get(), "ovxcode");
    const QString typed = u"qork-07847668"_qs;
    code->setFocus();
    QTest::keyClicks(code, typed);
    code->selectAll();
    QAccessibleInterface *box = QAccessible::queryAccessibleInterface(code);
    QVERIFY(box != nullptr);
    QCOMPARE(box->role(), QAccessible::EditableText);
    QCOMPARE(box->text(QAccessible::Value), typed);
    QAccessibleTextInterface *text = box->textInterface();
    QVERIFY(text != nullptr);
    QCOMPARE(text->characterCount(), int(typed.size()));
    QCOMPARE(text->cursorPosition(), int(typed.size()));

    // The runs, walked and joined as Orca does.
    int offset = 0, start = 0, end = 0;
    int joinedEnd = 0;
    while (offset < text->characterCount()) {
        text->attributes(offset, &start, &end);
        QVERIFY2(start <= offset && end > offset,
            qPrintable(u"run %1-%2 at %3"_qs.arg(start).arg(end).arg(offset)));
        joinedEnd = end;
        offset = std::max(end, offset + 1);
    }
    QCOMPARE(joinedEnd, int(typed.size()));
    QCOMPARE(text->text(0, joinedEnd), typed);

    QElapsedTimer elapsed;
    elapsed.start();
    const int atEnd = int(typed.size());
    QCOMPARE(text->textAtOffset(atEnd, QAccessible::LineBoundary, &start, &end), typed);
    QCOMPARE(text->textAtOffset(atEnd, QAccessible::WordBoundary, &start, &end), typed);
    QCOMPARE(text->textAtOffset(atEnd, QAccessible::SentenceBoundary, &start, &end), typed);
    QCOMPARE(text->textAtOffset(atEnd, QAccessible::CharBoundary, &start, &end), QString());
    QCOMPARE(text->textBeforeOffset(atEnd, QAccessible::CharBoundary, &start, &end), u"8"_qs);
    QCOMPARE(text->textAtOffset(-2, QAccessible::LineBoundary, &start, &end), typed);
    QVERIFY2(elapsed.elapsed() < 1000, qPrintable(QString::number(elapsed.elapsed())));
    text->selection(0, &start, &end);
    QCOMPARE(QPair(start, end), QPair(0, atEnd));
}

QUORELL_GUI_TEST_MAIN(TestAccess)
#include "tst_access.moc"

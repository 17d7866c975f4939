#include "support/clientfixture.h"
#include "support/guimain.h"

#include "gui/access.h"
#include "gui/masterpass.h"
#include "gui/messages.h"
#include "gui/messageview.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QScrollBar>

using namespace quorell;
using namespace quorell::test;

namespace {

// What assistive technology could learn of a box: the text of each event Qt sends for it,
// and what its accessible interface answers right after.
struct Heard {
    QAccessible::Event type = QAccessible::InvalidEvent;
    QObject *object = nullptr;
    int caret = -1; // where a caret event put the caret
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
    one.object = event->object();
    if (qobject_cast<MessageView *>(event->object()) != nullptr) {
        if (event->type() == QAccessible::TextCaretMoved)
            one.caret = static_cast<QAccessibleTextCursorEvent *>(event)->cursorPosition();
        heard << one;
        return;
    }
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

QString Lines(int count)
{
    QStringList lines;
    for (int i = 1; i <= count; ++i)
        lines << u"Line %1 of %2: the sign-in service says hello."_qs.arg(i).arg(count);
    return lines.join(u'\n');
}

// A message view on its own, at the size it has in a box on a small screen.
std::unique_ptr<MessageView> ShownView(const QString &text)
{
    auto view = std::make_unique<MessageView>(text);
    view->resize(520, 600);
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get()))
        return nullptr;
    return view;
}

// The spans a screen reader walks through, from the start with "the one after".
QStringList Walk(QAccessibleTextInterface *text, QAccessible::TextBoundaryType boundary)
{
    QStringList spans;
    int start = 0, end = 0;
    QString span = text->textAtOffset(0, boundary, &start, &end);
    while (start >= 0 && spans.size() <= text->characterCount()) {
        spans << span;
        span = text->textAfterOffset(start, boundary, &start, &end);
    }
    return spans;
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
    void messageViewIsReadOnlyTextWithAShortName();
    void messageViewGivesItsTextByLinesWordsAndCharacters_data();
    void messageViewGivesItsTextByLinesWordsAndCharacters();
    void keysMoveTheCaretAndTheViewFollows();
    void longMessageIsReadAsItsBoxAppears();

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
    QCOMPARE(std::pair(start, end), std::pair(0, atEnd));
}

// Not a filler named with the whole message, but read-only text of many lines, with a short
// name and the message in its text interface.
void TestAccess::messageViewIsReadOnlyTextWithAShortName()
{
    const QString message = Lines(100);
    const auto view = ShownView(message);
    QVERIFY(view);
    QAccessibleInterface *item = QAccessible::queryAccessibleInterface(view.get());
    QVERIFY(item != nullptr);
    QCOMPARE(item->role(), QAccessible::EditableText);
    QVERIFY(item->state().readOnly);
    QVERIFY(item->state().multiLine);
    QVERIFY(!item->state().editable);
    QVERIFY(item->state().focusable);
    QCOMPARE(item->text(QAccessible::Name), u"Message"_qs);
    QVERIFY(item->text(QAccessible::Value).isEmpty());
    QAccessibleTextInterface *text = item->textInterface();
    QVERIFY(text != nullptr);
    QCOMPARE(text->characterCount(), int(message.size()));
    QCOMPARE(text->text(0, text->characterCount()), message);
    QCOMPARE(text->selectionCount(), 0);
    int start = -1, end = -1;
    text->attributes(42, &start, &end);
    QCOMPARE(std::pair(start, end), std::pair(0, int(message.size())));
}

void TestAccess::messageViewGivesItsTextByLinesWordsAndCharacters_data()
{
    QTest::addColumn<QString>("message");
    QTest::newRow("100 lines") << Lines(100);
    QTest::newRow("one paragraph of words, wrapped")
        << u"Your sign-in code was not known to us. "_qs.repeated(60);
    QTest::newRow("a word longer than a line, between words")
        << u"Your code "_qs + QString(300, u'x') + u" is not known."_qs;
    QTest::newRow("emoji, never split in halves") << u"\U0001F600 \U0001F600\U0001F600"_qs;
    QTest::newRow("a line end at the end") << u"Signed in.\nYou can return.\n"_qs;
}

// Walked line by line, word by word or character by character, the spans are the message,
// every character once; the lines are the view's lines as shown; at the end of the text each
// boundary still answers, and nothing takes long.
void TestAccess::messageViewGivesItsTextByLinesWordsAndCharacters()
{
    QFETCH(QString, message);
    const auto view = ShownView(message);
    QVERIFY(view);
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(view.get())->textInterface();
    QVERIFY(text != nullptr);
    QElapsedTimer elapsed;
    elapsed.start();

    const QStringList lines = Walk(text, QAccessible::LineBoundary);
    QCOMPARE(lines.join(QString()), message);
    QCOMPARE(lines.size(), view->LineCount() - (message.endsWith(u'\n') ? 1 : 0));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        if (line.endsWith(u'\n'))
            line.chop(1);
        QCOMPARE(line, view->Line(i));
    }
    const QStringList words = Walk(text, QAccessible::WordBoundary);
    QCOMPARE(words.join(QString()), message);
    for (const QString &word : words)
        QVERIFY2(!word.trimmed().contains(u' '), qPrintable(word));
    const QStringList characters = Walk(text, QAccessible::CharBoundary);
    QCOMPARE(characters.join(QString()), message);
    for (const QString &character : characters)
        QVERIFY(!character.isEmpty() && !character.back().isHighSurrogate());

    const int size = text->characterCount();
    int start = -1, end = -1;
    QCOMPARE(text->textAtOffset(size, QAccessible::CharBoundary, &start, &end), QString());
    QCOMPARE(
        text->textBeforeOffset(size, QAccessible::CharBoundary, &start, &end), characters.back());
    QCOMPARE(text->textAtOffset(size, QAccessible::LineBoundary, &start, &end),
        message.endsWith(u'\n') ? QString() : lines.back());
    QCOMPARE(text->textAtOffset(size, QAccessible::WordBoundary, &start, &end), words.back());
    QVERIFY(!text->textAtOffset(size, QAccessible::SentenceBoundary, &start, &end).isEmpty());
    QCOMPARE(text->textAtOffset(size, QAccessible::NoBoundary, &start, &end), message);
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
}

// Up and Down move the caret a line, Page Up and Page Down a page, Home and End to the ends;
// each move is told to assistive technology, and the view keeps the caret's line in sight.
void TestAccess::keysMoveTheCaretAndTheViewFollows()
{
    const auto view = ShownView(Lines(100));
    QVERIFY(view);
    view->activateWindow();
    view->setFocus();
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(view.get())->textInterface();
    QVERIFY(text != nullptr);
    QScrollBar *bar = view->verticalScrollBar();
    const int shown = bar->pageStep();
    QVERIFY(shown > 2 && shown < 100);
    const auto lineOfCaret = [&] {
        int start = -1, end = -1;
        return text->textAtOffset(text->cursorPosition(), QAccessible::LineBoundary, &start, &end)
            .trimmed();
    };
    const auto inSight = [&] {
        const int line = view->LineAt(view->Caret());
        return line >= bar->value() && line < bar->value() + shown;
    };
    const auto toldAt = [&](int caret) {
        return std::any_of(heard.begin(), heard.end(), [&](const Heard &one) {
            return one.object == view.get() && one.type == QAccessible::TextCaretMoved
                && one.caret == caret;
        });
    };

    QCOMPARE(text->cursorPosition(), 0);
    heard.clear();
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(view.get(), Qt::Key_Down);
    QCOMPARE(lineOfCaret(), u"Line 4 of 100: the sign-in service says hello."_qs);
    QVERIFY(toldAt(text->cursorPosition()));
    QTest::keyClick(view.get(), Qt::Key_Up);
    QCOMPARE(lineOfCaret(), u"Line 3 of 100: the sign-in service says hello."_qs);

    QTest::keyClick(view.get(), Qt::Key_PageDown);
    QCOMPARE(view->LineAt(view->Caret()), 2 + shown);
    QVERIFY(toldAt(text->cursorPosition()));
    QVERIFY(inSight());
    QVERIFY(bar->value() > 0);

    // Home and End stay in the line, as in Qt's own text views; with Ctrl, the whole message.
    const QString line = lineOfCaret();
    QTest::keyClick(view.get(), Qt::Key_End);
    QCOMPARE(lineOfCaret(), line);
    QCOMPARE(text->cursorPosition(), int(Lines(100).indexOf(line)) + int(line.size()));
    QTest::keyClick(view.get(), Qt::Key_Home);
    QCOMPARE(text->cursorPosition(), int(Lines(100).indexOf(line)));
    QTest::keyClick(view.get(), Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(text->cursorPosition(), text->characterCount());
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(toldAt(text->characterCount()));
    QTest::keyClick(view.get(), Qt::Key_Down);
    QCOMPARE(text->cursorPosition(), text->characterCount());

    QTest::keyClick(view.get(), Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(text->cursorPosition(), 0);
    QCOMPARE(bar->value(), 0);
    QVERIFY(toldAt(0));

    // A screen reader may move the caret too: the view follows.
    text->setCursorPosition(int(Lines(100).indexOf(u"Line 50 of"_qs)) + 3);
    QVERIFY(inSight());
    QCOMPARE(lineOfCaret(), u"Line 50 of 100: the sign-in service says hello."_qs);
}

// As the box appears a screen reader reads an alert's labels, and its description where none
// holds the message: the description is the message, or its first 20 000 characters cut at a
// line's end; the view holds it whole.
void TestAccess::longMessageIsReadAsItsBoxAppears()
{
    for (const int lines : { 100, 1000 }) {
        const QString message = Lines(lines);
        QString description, viewText, viewName;
        OnNextModal([&](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box != nullptr);
            auto *view = box->findChild<MessageView *>();
            QVERIFY(view != nullptr);
            description
                = QAccessible::queryAccessibleInterface(box)->text(QAccessible::Description);
            QAccessibleInterface *item = QAccessible::queryAccessibleInterface(view);
            QVERIFY(item->textInterface() != nullptr);
            viewName = item->text(QAccessible::Name);
            viewText = item->textInterface()->text(0, item->textInterface()->characterCount());
            box->button(QMessageBox::Ok)->click();
        });
        ShowMessage(nullptr, message);
        QCOMPARE(viewText, message);
        QCOMPARE(viewName, u"Message"_qs);
        if (message.size() <= 20000) {
            QCOMPARE(description, message);
        } else {
            QVERIFY(description.size() > 10000 && description.size() <= 20000);
            QVERIFY(message.startsWith(description));
            QCOMPARE(message.at(description.size()), u'\n');
        }
    }
}

QUORELL_GUI_TEST_MAIN(TestAccess)
#include "tst_access.moc"

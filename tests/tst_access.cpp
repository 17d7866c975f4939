#include "support/clientfixture.h"
#include "support/guimain.h"
#include "support/toolfixture.h"

#include "gui/access.h"
#include "gui/masterpass.h"
#include "gui/messages.h"
#include "gui/messageview.h"

#include <QAccessible>
#include <QClipboard>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QScrollBar>
#include <QTextBlock>
#include <QtMath>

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
QStringList notified; // the names of the notifications shown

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
    // What a screen reader is told in passing: a notification that comes to show.
    if (QAccessibleInterface *item = event->accessibleInterface();
        item != nullptr && item->role() == QAccessible::Notification) {
        if (event->type() == QAccessible::ObjectShow) {
            notified << item->text(QAccessible::Name);
        }
        return;
    }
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

// The spans a screen reader reads moving through the text, each once, in order.
QStringList Walk(QAccessibleTextInterface *text, QAccessible::TextBoundaryType boundary)
{
    QStringList spans;
    int reached = 0;
    for (int offset = 0; offset < text->characterCount();) {
        int start = -1, end = -1;
        const QString span = text->textAtOffset(offset, boundary, &start, &end);
        if (start >= reached && end > start) {
            spans << span;
            reached = end;
        }
        offset = std::max(end, offset + 1);
    }
    return spans;
}

// Whether the spans are the message, in order, with nothing but blanks and line ends between.
bool CoversInOrder(const QString &message, const QStringList &spans)
{
    qsizetype at = 0;
    for (const QString &span : spans) {
        const qsizetype found = message.indexOf(span, at);
        if (found < 0 || !message.mid(at, found - at).trimmed().isEmpty())
            return false;
        at = found + span.size();
    }
    return message.mid(at).trimmed().isEmpty();
}

// The view's lines as it lays them out, each as drawn, and how wide.
struct LaidOut {
    QStringList lines;
    int widest = 0;
};
LaidOut LaidOutLines(const MessageView &view)
{
    LaidOut laid;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        for (int i = 0; layout != nullptr && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            laid.lines << block.text().mid(line.textStart(), line.textLength());
            laid.widest = std::max(laid.widest, qCeil(line.naturalTextWidth()));
        }
    }
    return laid;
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
    void keysMoveTheCaretAndCopyTheMessage();
    void megabyteIsCopiedAsItCame();
    void messageIsReadAsItsBoxAppears();
    void passwordBoxGivesItsLengthInMaskCharacters();
    void errorReportNamesItsIcon();
    void coolDownIsToldAsItStartsAndEnds();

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

// Qt's own read-only text of many lines, with a short name and the message in its text
// interface.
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
    QAccessibleTextInterface *text = item->textInterface();
    QVERIFY(text != nullptr);
    QCOMPARE(text->characterCount(), int(message.size()));
    QCOMPARE(text->text(0, text->characterCount()), message);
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
    // Shaped and laid out as Qt lays out any text: decomposed accents, right to left.
    QTest::newRow("decomposed accents") << u"Cafe\u0301 re\u0301sume\u0301 "_qs.repeated(40);
    QTest::newRow("Arabic, right to left")
        << u"\u0631\u0645\u0632 \u0627\u0644\u062F\u062E\u0648\u0644 \u063A\u064A\u0631 "
           u"\u0645\u0639\u0631\u0648\u0641. "_qs.repeated(30);
}

// Walked line by line, word by word or character by character, the spans are the message,
// every character once; the lines fit the view; at the end of the text each boundary still
// answers, and nothing takes long.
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
    QVERIFY(CoversInOrder(message, lines));
    const LaidOut laid = LaidOutLines(*view);
    QVERIFY2(laid.widest <= view->viewport()->width(), qPrintable(QString::number(laid.widest)));
    QCOMPARE(laid.lines.join(QString()), QString(message).remove(u'\n'));
    QCOMPARE(lines.size(), laid.lines.size() - (message.endsWith(u'\n') ? 1 : 0));
    QVERIFY(CoversInOrder(message, Walk(text, QAccessible::WordBoundary)));
    const QStringList characters = Walk(text, QAccessible::CharBoundary);
    QVERIFY(CoversInOrder(message, characters));
    for (const QString &character : characters)
        QVERIFY(!character.isEmpty() && !character.back().isHighSurrogate());

    const int size = text->characterCount();
    int start = -1, end = -1;
    QCOMPARE(text->textAtOffset(size, QAccessible::CharBoundary, &start, &end), QString());
    QVERIFY(!text->textBeforeOffset(size, QAccessible::CharBoundary, &start, &end).isEmpty());
    text->textAtOffset(size, QAccessible::WordBoundary, &start, &end);
    text->textAtOffset(size, QAccessible::SentenceBoundary, &start, &end);
    QCOMPARE(text->textAtOffset(size, QAccessible::NoBoundary, &start, &end), message);
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
}

// The keys move the caret as in any of Qt's text views (Down a line, Ctrl+Right a word,
// Ctrl+End to the end), each move told to assistive technology with the view following it;
// Ctrl+A and Ctrl+C copy the whole message, as it came.
void TestAccess::keysMoveTheCaretAndCopyTheMessage()
{
    const QString message = Lines(100) + u"\r\nlast\u00a0line"_qs;
    const auto view = ShownView(message);
    QVERIFY(view);
    view->activateWindow();
    view->setFocus();
    QAccessibleTextInterface *text
        = QAccessible::queryAccessibleInterface(view.get())->textInterface();
    QVERIFY(text != nullptr);
    const auto lineOfCaret = [&] {
        int start = -1, end = -1;
        return text->textAtOffset(text->cursorPosition(), QAccessible::LineBoundary, &start, &end)
            .trimmed();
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
    const int atLine = text->cursorPosition();
    QTest::keyClick(view.get(), Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(text->cursorPosition(), atLine + 5); // past "Line "
    QTest::keyClick(view.get(), Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(text->cursorPosition(), text->characterCount());
    QVERIFY(toldAt(text->characterCount()));
    QCOMPARE(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());

    QGuiApplication::clipboard()->clear();
    QTest::keyClick(view.get(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view.get(), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), message);
    // A part of it, from the third line to the end.
    text->setSelection(0, int(message.indexOf(u"Line 3 "_qs)), text->characterCount());
    view->copy();
    QCOMPARE(QGuiApplication::clipboard()->text(), message.mid(message.indexOf(u"Line 3 "_qs)));
}

namespace {

// The words of a long message, parted by blanks and lines, and one of a million letters.
QString Megabyte(bool oneWord)
{
    constexpr qsizetype kSize = 1024 * 1024 - 2;
    if (oneWord)
        return QString(kSize, u'a');
    return u"line\n"_qs.repeated(kSize / 5 + 1).left(kSize);
}

} // namespace

// A megabyte is shown in the view whole, and copied whole, however the view broke it.
void TestAccess::megabyteIsCopiedAsItCame()
{
    for (const bool oneWord : { true, false }) {
        const QString message = Megabyte(oneWord);
        const auto view = ShownView(message);
        QVERIFY(view);
        view->selectAll();
        QGuiApplication::clipboard()->clear();
        view->copy();
        QVERIFY(QGuiApplication::clipboard()->text() == message);
        QVERIFY(view->document()->blockCount() < 1000);
    }
}

// As a box appears, and however it got its focus, a screen reader reads its OK button's
// description, which holds the message, or for a message in a view its first 20 000 characters
// cut at a line's end; the view holds it whole. A message box's label holds it too.
void TestAccess::messageIsReadAsItsBoxAppears()
{
    for (const int lines : { 3, 100, 1000 }) {
        const QString message = Lines(lines);
        QString description, viewText, viewName, okDescription;
        bool inView = false;
        OnNextModal([&](QWidget *modal) {
            QVERIFY(IsMessage(modal));
            okDescription = QAccessible::queryAccessibleInterface(OkButton(modal))
                                ->text(QAccessible::Description);
            auto *view = modal->findChild<MessageView *>();
            inView = view != nullptr;
            if (inView) {
                QAccessibleInterface *item = QAccessible::queryAccessibleInterface(view);
                QVERIFY(item->textInterface() != nullptr);
                viewName = item->text(QAccessible::Name);
                viewText = item->textInterface()->text(0, item->textInterface()->characterCount());
            } else {
                viewText = QAccessible::queryAccessibleInterface(modal)->text(QAccessible::Value);
            }
            OkButton(modal)->click();
        });
        ShowMessage(nullptr, message);
        QCOMPARE(viewText, message);
        QCOMPARE(inView, lines > 3);
        if (!inView) {
            QCOMPARE(okDescription, message);
            continue;
        }
        QCOMPARE(viewName, u"Message"_qs);
        description = okDescription;
        if (message.size() <= 20000) {
            QCOMPARE(description, message);
        } else {
            QVERIFY(description.size() > 10000 && description.size() <= 20000);
            QVERIFY(message.startsWith(description));
            QCOMPARE(message.at(description.size()), u'\n');
        }
    }
}

// A password box gives as many mask characters as were typed, as it shows them, and never a
// character of the password; a box that echoes nothing gives nothing.
void TestAccess::passwordBoxGivesItsLengthInMaskCharacters()
{
    TForm2 dialog(TestSettings(*dir));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *box = Find<QLineEdit>(&dialog, "Edit1");
    box->setFocus();
    QTest::keyClicks(box, u"Quorell-9"_qs);
    QAccessibleInterface *item = QAccessible::queryAccessibleInterface(box);
    QVERIFY(item->state().passwordEdit);
    QAccessibleTextInterface *text = item->textInterface();
    QCOMPARE(text->characterCount(), 9);
    QCOMPARE(text->text(0, 9), QString(9, u'*'));
    QCOMPARE(item->text(QAccessible::Value), QString(9, u'*'));
    int start = -1, end = -1;
    QCOMPARE(text->textAtOffset(0, QAccessible::CharBoundary, &start, &end), u"*"_qs);
    QCOMPARE(text->textAtOffset(9, QAccessible::LineBoundary, &start, &end), QString(9, u'*'));
    QCOMPARE(text->cursorPosition(), 9);
    box->setEchoMode(QLineEdit::NoEcho);
    QCOMPARE(text->characterCount(), 0);
    QCOMPARE(item->text(QAccessible::Value), QString());
}

// The error report says what its icon shows.
void TestAccess::errorReportNamesItsIcon()
{
    QString name;
    OnNextModal([&](QWidget *modal) {
        name = QAccessible::queryAccessibleInterface(modal)->text(QAccessible::Name);
        modal->findChild<QPushButton *>(u"continueButton"_qs)->click();
    });
    ReportException(std::make_exception_ptr(std::runtime_error("Access denied")));
    QCOMPARE(name, u"Orvantis Quorell error"_qs);
}

// A cool-down is told as it starts, with how long it lasts, and as it ends; a wait that starts
// no cool-down is not.
void TestAccess::coolDownIsToldAsItStartsAndEnds()
{
    ToolFixture tools;
    QVERIFY(tools.ok);
    Settings settings = TestSettings(*dir);
    tools.UseIn(settings);
    QVERIFY(tools.SetIdentityOutput(kFixtureIdentityOutput));
    const std::unique_ptr<TForm1> form = OpenMainWindow(settings);
    QVERIFY(form);
    const auto told = [] { return notified; };
    QVERIFY(tools.SetReply("abc|No wait"));
    notified.clear();
    QCOMPARE(PressProceed(form.get(), u"ab-1234"_qs), QStringList { u"No wait"_qs });
    QCOMPARE(told(), QStringList());

    QVERIFY(tools.SetReply("1500|Wait a little"));
    QCOMPARE(PressProceed(form.get(), u"ab-1234"_qs), QStringList { u"Wait a little"_qs });
    QCOMPARE(told(), QStringList { u"Proceed is disabled for 2 seconds."_qs });
    auto *proceed = Find<QPushButton>(form.get(), "Button1");
    QTRY_VERIFY_WITH_TIMEOUT(proceed->isEnabled(), 5000);
    QCOMPARE(told(),
        (QStringList {
            u"Proceed is disabled for 2 seconds."_qs, u"Proceed is enabled again."_qs }));
    // Heard, not seen: nothing in the window changed its look.
    auto *announcement = form->findChild<QLabel *>(u"announcement"_qs);
    QVERIFY(announcement != nullptr && !announcement->isVisible());
}

QUORELL_GUI_TEST_MAIN(TestAccess)
#include "tst_access.moc"

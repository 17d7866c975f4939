#include "support/clientfixture.h"
#include "support/guimain.h"

#include "gui/masterpass.h"
#include "gui/qtext.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QInputDialog>
#include <QRegularExpression>
#include <QSignalSpy>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace quorell;
using namespace quorell::test;

namespace {

const QString kRefused = FromUtf8(kGateRefusedMessage);
const QString kDiffer = FromUtf8(kPasswordsDifferMessage);
const QString kEmpty = FromUtf8(kEmptyPasswordMessage);
// Spelled out here, unlike the three texts above, so a change to the report's wording or its
// prefix fails the tests that compare it.
const QString kAccessDeniedReport = QStringLiteral("Orvantis Quorell: Access denied.");

// Answers every window that opens over the password dialog (left to the test), and counts
// the error reports shown before the gate had made its dialog.
struct ModalLog : DialogAnswerer {
    ModalLog()
    {
        // A null Form2 is taken to mean that the gate is still constructing its dialog, so the
        // count relies on cleanup() having nulled the pointer after the test before. The lambda
        // holds this, so a copied ModalLog would go on counting into the original.
        seen = [this](QWidget *modal) {
            if (modal->objectName() == u"errorReport"_qs && Form2 == nullptr)
                ++reportsWhileCreating;
        };
    }

    int reportsWhileCreating = 0;
};

// Counts the times a main window was shown.
class MainWindowShows final : public QObject {
public:
    // A filter on the application object sees the events of the objects in its thread, so the main
    // window need not exist yet when counting starts.
    MainWindowShows() { QApplication::instance()->installEventFilter(this); }
    ~MainWindowShows() override { QApplication::instance()->removeEventFilter(this); }

    int count = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && qobject_cast<TForm1 *>(watched) != nullptr)
            ++count;
        // Returning true would swallow the event before the window got it; the filter only
        // watches.
        return false;
    }
};

// Closes the main window as soon as it shows, so that the client's event loop ends.
class MainWindowCloser {
public:
    MainWindowCloser()
    {
        timer.callOnTimeout([this] { Poll(); });
        // The timer fires in whichever event loop is running, the password dialog's modal one
        // included, so polling can start before there is a main window.
        timer.start(5);
    }

    bool gatePassed = false;
    bool loopKeptRunning = false; // closing the main window did not end the event loop

private:
    void Poll()
    {
        // closed doubles as the state: it is invalid until the main window has been closed, and
        // then measures how long the loop goes on. After more than 5000 ms the loop is ended by
        // force, so that the test fails instead of hanging. The forced exit code is 0, the same as
        // a normal end, so loopKeptRunning is what tells the two apart.
        if (closed.isValid()) {
            if (closed.elapsed() > 5000) {
                loopKeptRunning = true;
                QCoreApplication::exit(0);
            }
        } else if (Form1 != nullptr && Form1->isVisible()) {
            gatePassed = Form1->GatePassed();
            // Started before close(), so that a Poll() entered while the window is closing takes
            // the first branch and does not close it a second time.
            closed.start();
            Form1->close();
        }
    }

    QTimer timer;
    QElapsedTimer closed;
};

// Runs action on the password dialog once it shows, passing over any window before it (the
// error report of a store that cannot be read comes first).
void OnPasswordDialog(std::function<void(TForm2 *)> action, QWidget *previous = nullptr)
{
    // Each arming covers one window. A window that is no TForm2 arms the wait again and is handed
    // on as previous, so that it is not taken for the next one. The action is captured by copy
    // because this function returns before any window opens; the locals that callers capture by
    // reference stay alive, since the gate is called from the same scope.
    OnNextModal(
        [action](QWidget *modal) {
            if (auto *dialog = qobject_cast<TForm2 *>(modal))
                action(dialog);
            else
                OnPasswordDialog(action, modal);
        },
        previous);
}

QByteArray FileBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened yields a marker, so that it does not compare equal to an empty
    // file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool RefusesReading(const QString &path)
{
    // Tries a real open, since the permission bits do not tell what root may read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // Only a refusal counts: a missing file fails with ENOENT and gives false.
    return errno == EACCES;
}

} // namespace

class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // Qt finds this slot by the name "open" given to setUrlHandler, so renaming it here alone
    // would still compile but record nothing.
    void open(const QUrl &url) { opened << url; }
};

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table for its
// namesake, which then runs once per row, with init() and cleanup() around each row.
class TestMasterpass : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowIsAFixedDialogWithItsCaption();
    void componentsStandWhereTheLayoutPutsThem_data();
    void componentsStandWhereTheLayoutPutsThem();
    void captionsColoursAndMasking();
    void onlyPasswordBoxAndStartTakeFocusInThatOrder();
    void returnAndEscapeNeitherPressStartNorEndTheDialog();
    void gateDecidesOnTheTypedPassword_data();
    void gateDecidesOnTheTypedPassword();
    void cancelledInputBoxOffersTheFirstTimeSetAtNextStart();
    void closeControlEndsTheDialogRefused_data();
    void closeControlEndsTheDialogRefused();
    void emptyPasswordIsRefusedAndTheDialogStaysOpen_data();
    void emptyPasswordIsRefusedAndTheDialogStaysOpen();
    void failedFirstWriteIsReportedAndTheDialogStaysOpen();
    void twoFirstStartsOnOneEmptyStoreTheFirstStands_data();
    void twoFirstStartsOnOneEmptyStoreTheFirstStands();
    void storeSetByAnotherStartWhileTheDialogIsOpenIsChecked_data();
    void storeSetByAnotherStartWhileTheDialogIsOpenIsChecked();
    void unreadableStoreIsReportedAndEveryPasswordRefused();
    void helpLinkOpensThePasswordHelpAndKeepsTheDialog_data();
    void helpLinkOpensThePasswordHelpAndKeepsTheDialog();
    void dialogStandsInTheMiddleOfTheScreen();
    void passedDialogLeavesTheAccessibilityTree();

private:
    // Built anew from dir at each call, so all calls within a test name the same directory. Valid
    // only between init() and cleanup(), as dir is null outside them.
    Settings settings() const { return TestSettings(*dir); }
    QString storePath() const
    {
        return QString::fromStdString(StorePath(settings().storeDirectory));
    }

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestMasterpass::init()
{
    // Made first and dropped last, so that it also spans the making of the directory and the
    // deletion of Form2.
    watchdog = std::make_unique<ModalWatchdog>();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestMasterpass::cleanup()
{
    // The gate leaves its dialog alive for its outcome to be read, so it is freed here. Nulling
    // the pointer matters as well: ModalLog reads null as "dialog not made yet". Tests that never
    // entered the gate delete a null pointer, which does nothing.
    delete Form2;
    Form2 = nullptr;
    // A failed check returns from the test at once, so the help link test may not reach its own
    // unset. Its recorder is a local that is gone by then, and no later test may call it.
    QDesktopServices::unsetUrlHandler(u"https"_qs);
    dir.reset();
    watchdog.reset();
}

void TestMasterpass::windowIsAFixedDialogWithItsCaption()
{
    TForm2 dialog(settings());
    QCOMPARE(dialog.size(), QSize(310, 268));
    QCOMPARE(dialog.minimumSize(), QSize(310, 268));
    QCOMPARE(dialog.maximumSize(), QSize(310, 268));
    QVERIFY(dialog.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(!dialog.isSizeGripEnabled());
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    QVERIFY(dialog.masterpwd.empty());
    QCOMPARE(dialog.pwdfile, storePath().toStdString());
    QVERIFY(dialog.pwdhash.empty());
}

void TestMasterpass::componentsStandWhereTheLayoutPutsThem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    // The names are object names, which findChild looks up. Label1 has no row because only its
    // position is checked, in captionsColoursAndMasking().
    QTest::newRow("password box") << u"Edit1"_qs << QRect(80, 44, 142, 22);
    QTest::newRow("Start") << u"Button1"_qs << QRect(112, 72, 75, 25);
    QTest::newRow("note") << u"Label2"_qs << QRect(48, 112, 224, 88);
    QTest::newRow("help link") << u"Label3"_qs << QRect(72, 208, 162, 32);
}

void TestMasterpass::componentsStandWhereTheLayoutPutsThem()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    TForm2 dialog(settings());
    auto *widget = dialog.findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), geometry);
}

// The captions' words are tst_texts'.
void TestMasterpass::captionsColoursAndMasking()
{
    TForm2 dialog(settings());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto *prompt = Find<QLabel>(&dialog, "Label1");
    auto *edit = Find<QLineEdit>(&dialog, "Edit1");
    QCOMPARE(prompt->pos(), QPoint(80, 24));
    QCOMPARE(prompt->buddy(), edit);
    auto *note = Find<QLabel>(&dialog, "Label2");
    QVERIFY(note->wordWrap());
    auto *link = Find<QLabel>(&dialog, "Label3");
    QVERIFY(link->wordWrap());
    QVERIFY(link->font().italic());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(0x00, 0x00, 0xFF));
    for (QLabel *label : dialog.findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);

    // Start is red, and is no default button even after the dialog has shown.
    auto *start = Find<QPushButton>(&dialog, "Button1");
    QCOMPARE(start->palette().color(QPalette::Button), QColor(0xFF, 0x00, 0x00));
    QVERIFY(!start->isDefault());
    QVERIFY(!start->autoDefault());
    const QImage face = start->grab().toImage();
    const QColor drawn = face.pixelColor(4, face.height() / 2);
    QVERIFY2(drawn.hsvSaturation() > 100 && (drawn.hsvHue() < 10 || drawn.hsvHue() > 350),
        qPrintable(drawn.name()));

    // Every character shows as "*".
    QVERIFY(edit->text().isEmpty());
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    edit->setText(u"pa ss"_qs);
    QCOMPARE(edit->displayText(), u"*****"_qs);
}

void TestMasterpass::onlyPasswordBoxAndStartTakeFocusInThatOrder()
{
    TForm2 dialog(settings());
    QWidget *edit = Find<QWidget>(&dialog, "Edit1");
    QWidget *start = Find<QWidget>(&dialog, "Button1");
    // Takes in all descendants, so a widget added later that accepts focus fails here.
    for (QWidget *widget : dialog.findChildren<QWidget *>()) {
        if (widget != edit && widget != start)
            QCOMPARE(widget->focusPolicy(), Qt::NoFocus);
    }
    dialog.show();
    // Without an active window, setFocus() would not make the box the application's focus widget.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), start);
    // The second Tab has to wrap round to the box, which shows that no third widget stands in the
    // chain.
    QTest::keyClick(start, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), edit);
}

void TestMasterpass::returnAndEscapeNeitherPressStartNorEndTheDialog()
{
    // The box will hold the right password, so a key that did press Start would pass the gate and
    // show up in the result.
    WriteStoreFor(settings(), "secret");
    ModalLog log;
    // Starts at -1 so that an action that never ran is not read as zero clicks.
    int clicks = -1;
    bool stayedOpen = true;
    QString typed;
    OnPasswordDialog([&](TForm2 *dialog) {
        auto *edit = Find<QLineEdit>(dialog, "Edit1");
        auto *start = Find<QPushButton>(dialog, "Button1");
        QSignalSpy spy(start, &QPushButton::clicked);
        edit->setText(u"secret"_qs);
        // Both widgets are tried because each handles keys itself before the dialog sees them: two
        // targets with three keys give six presses, after which the dialog must still be open.
        for (QWidget *target : { static_cast<QWidget *>(edit), static_cast<QWidget *>(start) }) {
            target->setFocus();
            for (Qt::Key key : { Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape }) {
                QTest::keyClick(target, key);
                stayedOpen = stayedOpen && dialog->isVisible();
            }
        }
        clicks = static_cast<int>(spy.count());
        typed = edit->text();
        dialog->close();
    });
    QVERIFY(!RunStartupGate(settings()));
    QCOMPARE(clicks, 0);
    QVERIFY(stayedOpen);
    QCOMPARE(typed, u"secret"_qs);
    QVERIFY(Form2->masterpwd.empty());
    QCOMPARE(log.messages, QStringList { kRefused });
}

void TestMasterpass::gateDecidesOnTheTypedPassword_data()
{
    QTest::addColumn<bool>("hasStore");
    QTest::addColumn<QString>("stored"); // the password whose digest the store holds
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("retyped"); // null: the input box is cancelled
    QTest::addColumn<QString>("shown"); // the password box after Start
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QStringList>("messages");

    const QString secret = u"secret"_qs;
    // Both entries are trimmed before they are compared: "  secret\t" and " secret " each become
    // "secret", so they match.
    QTest::newRow("first start sets it, blanks and tabs around both entries dropped")
        << false << QString() << u"  secret\t"_qs << u" secret "_qs << secret << true
        << QStringList();
    // U+00A0 counts as a space for QString::trimmed(), so this row fails if the trimming goes by
    // Unicode: the no-break spaces at the ends belong to the password.
    QTest::newRow("first start keeps no-break spaces, inner blanks and non-ASCII")
        << false << QString() << u"\u00a0p\u00e4 ss\u00a0"_qs << u"\u00a0p\u00e4 ss\u00a0"_qs
        << u"\u00a0p\u00e4 ss\u00a0"_qs << true << QStringList();
    // Trimming touches only the ends, so the blank inside "sec ret" stays and makes the entries
    // differ.
    QTest::newRow("first start, retyped entry differs inside")
        << false << QString() << secret << u"sec ret"_qs << secret << false
        << QStringList { kDiffer, kRefused };
    QTest::newRow("first start, retyped entry differs in case")
        << false << QString() << secret << u"Secret"_qs << secret << false
        << QStringList { kDiffer, kRefused };
    // A null retyped entry cancels the box, which brings only the refusal and no word about
    // differing passwords. The rows with a store pass null too, but there no box opens.
    QTest::newRow("first start, input box cancelled")
        << false << QString() << secret << QString() << secret << false << QStringList { kRefused };
    QTest::newRow("right password")
        << true << secret << secret << QString() << secret << true << QStringList();
    QTest::newRow("right password with a line break and tab around")
        << true << secret << u"\r\n secret\t"_qs << QString() << secret << true << QStringList();
    QTest::newRow("right password in another case")
        << true << secret << u"Secret"_qs << QString() << u"Secret"_qs << false
        << QStringList { kRefused };
    QTest::newRow("another password") << true << secret << u"secret2"_qs << QString()
                                      << u"secret2"_qs << false << QStringList { kRefused };
}

void TestMasterpass::gateDecidesOnTheTypedPassword()
{
    QFETCH(bool, hasStore);
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QString, retyped);
    QFETCH(QString, shown);
    QFETCH(bool, passes);
    QFETCH(QStringList, messages);

    if (hasStore)
        WriteStoreFor(settings(), stored.toStdString());
    const QByteArray before = hasStore ? FileBytes(storePath()) : QByteArray();

    ModalLog log;
    log.retype = retyped.isNull() ? std::nullopt : std::optional<QString>(retyped);
    MainWindowShows shows;
    MainWindowCloser closer;
    EnterPasswordWhenAsked(typed);
    QCOMPARE(RunClient(settings()), 0);

    QCOMPARE(log.messages, messages);
    QVERIFY(log.reports.isEmpty());
    QCOMPARE(shows.count > 0, passes);
    QCOMPARE(closer.gatePassed, passes);
    QVERIFY(!closer.loopKeptRunning);
    // The dialog outlives the main window, hidden, with its outcome readable.
    QVERIFY(Form2);
    QVERIFY(Form2->isHidden());
    // The box shows the trimmed password; once the gate has passed it is cleared.
    QCOMPARE(Find<QLineEdit>(Form2, "Edit1")->text(), passes ? QString() : shown);
    QCOMPARE(Form2->masterpwd, passes ? shown.toStdString() : std::string());

    if (hasStore) {
        QVERIFY(log.inputBoxes.isEmpty());
        QCOMPARE(FileBytes(storePath()), before);
        return;
    }
    QCOMPARE(log.inputBoxes.size(), 1);
    const DialogAnswerer::InputBox &box = log.inputBoxes.front();
    QVERIFY(!box.title.isEmpty() && !box.label.isEmpty()); // their words: tst_texts'
    QCOMPARE(box.echo, QLineEdit::Password);
    QVERIFY(box.startText.isEmpty());
    // Room for the whole title in a bold title font, beside a title bar's icon and buttons.
    QFont bold = QApplication::font();
    bold.setBold(true);
    QVERIFY2(box.width >= QFontMetrics(bold).horizontalAdvance(box.title) + 100,
        qPrintable(QString::number(box.width)));
    if (!retyped.isNull())
        QCOMPARE(box.shownWhileTyped, QString(retyped.size(), u'*'));
    if (!passes) {
        QVERIFY(!QFileInfo::exists(storePath()));
        return;
    }
    const QByteArray written = FileBytes(storePath());
    QCOMPARE(written,
        QByteArray::fromStdString(PasswordDigest(settings().passwordKey, shown.toStdString())));
    QVERIFY(
        QRegularExpression(u"^[0-9a-f]{40}$"_qs).match(QString::fromLatin1(written)).hasMatch());
}

void TestMasterpass::cancelledInputBoxOffersTheFirstTimeSetAtNextStart()
{
    ModalLog log;
    log.retype = std::nullopt;
    EnterPasswordWhenAsked(u"secret"_qs);
    QVERIFY(!RunStartupGate(settings()));
    QVERIFY(!QFileInfo::exists(storePath()));

    // One log serves both starts, so the figures below are totals: two input boxes, and a single
    // refusal that comes from the first start. The password action is armed again because each
    // arming answers one dialog.
    log.retype = u"secret"_qs;
    EnterPasswordWhenAsked(u"secret"_qs);
    QVERIFY(RunStartupGate(settings()));
    QCOMPARE(log.inputBoxes.size(), 2);
    QCOMPARE(log.messages, QStringList { kRefused });
    QVERIFY(QFileInfo::exists(storePath()));
    QCOMPARE(Form2->masterpwd, std::string("secret"));
}

void TestMasterpass::closeControlEndsTheDialogRefused_data()
{
    QTest::addColumn<bool>("hasStore");
    QTest::newRow("store present") << true;
    QTest::newRow("no store") << false;
}

void TestMasterpass::closeControlEndsTheDialogRefused()
{
    QFETCH(bool, hasStore);
    if (hasStore)
        WriteStoreFor(settings(), "secret");
    const QByteArray before = hasStore ? FileBytes(storePath()) : QByteArray();

    ModalLog log;
    MainWindowShows shows;
    // The box holds the right password when the dialog closes, so closing must not count as
    // pressing Start.
    OnPasswordDialog([](TForm2 *dialog) {
        Find<QLineEdit>(dialog, "Edit1")->setText(u"secret"_qs);
        dialog->close();
    });
    // A refused client also ends with 0, so the exit code does not tell the outcome; the messages
    // and the show count do.
    QCOMPARE(RunClient(settings()), 0);
    QCOMPARE(log.messages, QStringList { kRefused });
    QVERIFY(log.inputBoxes.isEmpty());
    QCOMPARE(shows.count, 0);
    QVERIFY(Form2->masterpwd.empty());
    QCOMPARE(QFileInfo::exists(storePath()), hasStore);
    if (hasStore)
        QCOMPARE(FileBytes(storePath()), before);
}

void TestMasterpass::emptyPasswordIsRefusedAndTheDialogStaysOpen_data()
{
    QTest::addColumn<bool>("hasStore");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::newRow("empty box, no store") << false << QString() << QString();
    QTest::newRow("blanks, tab and line break only, no store")
        << false << QString() << u" \t\r\n "_qs;
    QTest::newRow("blanks only, store present") << true << u"secret"_qs << u"   "_qs;
    // Here the empty entry would match the stored digest, so the row passes only if emptiness is
    // refused before any comparison.
    QTest::newRow("empty box, store holding the empty password's digest")
        << true << QString() << QString();
}

void TestMasterpass::emptyPasswordIsRefusedAndTheDialogStaysOpen()
{
    QFETCH(bool, hasStore);
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    if (hasStore)
        WriteStoreFor(settings(), stored.toStdString());
    const QByteArray before = hasStore ? FileBytes(storePath()) : QByteArray();

    ModalLog log;
    bool stayedOpen = false;
    // The starting values differ from the expected empty ones, so an action that never ran cannot
    // look like a pass.
    QString shown = u"<not pressed>"_qs;
    std::string masterpwd = "<not pressed>";
    QStringList messagesWhileOpen;
    OnPasswordDialog([&](TForm2 *dialog) {
        Find<QLineEdit>(dialog, "Edit1")->setText(typed);
        Find<QPushButton>(dialog, "Button1")->click();
        stayedOpen = dialog->isVisible();
        shown = Find<QLineEdit>(dialog, "Edit1")->text();
        masterpwd = dialog->masterpwd;
        // Copied before the close, because the refusal follows once the dialog has ended: kEmpty
        // alone while open, then kEmpty and kRefused.
        messagesWhileOpen = log.messages;
        dialog->close();
    });
    QVERIFY(!RunStartupGate(settings()));
    QVERIFY(stayedOpen);
    QCOMPARE(messagesWhileOpen, QStringList { kEmpty });
    QCOMPARE(log.messages, (QStringList { kEmpty, kRefused }));
    QVERIFY(log.inputBoxes.isEmpty());
    QVERIFY(shown.isEmpty());
    QVERIFY(masterpwd.empty());
    QCOMPARE(QFileInfo::exists(storePath()), hasStore);
    if (hasStore)
        QCOMPARE(FileBytes(storePath()), before);
}

void TestMasterpass::failedFirstWriteIsReportedAndTheDialogStaysOpen()
{
    // A directory in the store's place counts as absent, so the set is offered, and the write
    // cannot replace it.
    QVERIFY(QDir(dir->path()).mkdir(QString::fromUtf8(kStoreFileName.data())));
    ModalLog log;
    QList<bool> stayedOpen;
    QStringList shown;
    QList<std::string> masterpwds;
    OnPasswordDialog([&](TForm2 *dialog) {
        // Presses twice because a failed write must leave the dialog as it was. Had the first
        // press kept the new digest, the second would check the password against it instead of
        // offering the set again.
        for (int press = 0; press < 2; ++press) {
            Find<QLineEdit>(dialog, "Edit1")->setText(u" secret "_qs);
            Find<QPushButton>(dialog, "Button1")->click();
            stayedOpen << dialog->isVisible();
            shown << Find<QLineEdit>(dialog, "Edit1")->text();
            masterpwds << dialog->masterpwd;
        }
        dialog->close();
    });
    QVERIFY(!RunStartupGate(settings()));

    QCOMPARE(log.inputBoxes.size(), 2); // the second press offers the set again
    QCOMPARE(log.reports, (QStringList { kAccessDeniedReport, kAccessDeniedReport }));
    // Both reports come from pressing Start, when Form2 was already set, and none from making the
    // dialog.
    QCOMPARE(log.reportsWhileCreating, 0);
    QCOMPARE(stayedOpen, (QList<bool> { true, true }));
    QCOMPARE(shown, (QStringList { u"secret"_qs, u"secret"_qs }));
    QCOMPARE(masterpwds, (QList<std::string> { {}, {} }));
    QCOMPARE(log.messages, QStringList { kRefused });
    QVERIFY(Form2->masterpwd.empty());
    // Nothing is left behind beside the directory.
    QVERIFY(QFileInfo(storePath()).isDir());
    // Hidden entries are listed too, so a temporary file left by the failed write would show up as
    // a second name.
    QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QString::fromUtf8(kStoreFileName.data()) });
}

void TestMasterpass::twoFirstStartsOnOneEmptyStoreTheFirstStands_data()
{
    QTest::addColumn<QString>("second"); // the later start's password
    QTest::addColumn<bool>("secondPasses");
    QTest::newRow("another password: refused") << u"BBBBpass2"_qs << false;
    QTest::newRow("the same password: checked against the first, and passes")
        << u"AAAApass1"_qs << true;
}

// Two clients start with no store and both reach "Setting password for the first time"; one
// confirms, then the other. The first store written stands, and the later start checks its
// password against it as a later start would.
void TestMasterpass::twoFirstStartsOnOneEmptyStoreTheFirstStands()
{
    QFETCH(QString, second);
    QFETCH(bool, secondPasses);
    const QString first = u"AAAApass1"_qs;
    // Both dialogs are made before any store exists, so each starts with an empty digest. They
    // stand for two separate clients and are pressed directly, without the gate or Form2.
    TForm2 earlier(settings()), later(settings());
    QVERIFY(earlier.pwdhash.empty() && later.pwdhash.empty());
    Find<QLineEdit>(&earlier, "Edit1")->setText(first);
    Find<QLineEdit>(&later, "Edit1")->setText(second);
    const auto retype = [](QWidget *modal, const QString &password) {
        auto *input = qobject_cast<QInputDialog *>(modal);
        // On failure this leaves only the lambda; the test function itself goes on.
        QVERIFY(input);
        input->findChild<QLineEdit *>()->setText(password);
        input->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    };
    // While the later start's "type again" box is up, the earlier one confirms.
    OnNextModal([&](QWidget *laterBox) {
        // Armed before the earlier dialog is pressed, because Button1Click blocks in its own input
        // box. Passing laterBox as previous keeps the box that is already up from being answered
        // in its place. The order is then: the later box opens, the earlier one opens and is
        // confirmed, the store is written, and only then is the later box confirmed.
        OnNextModal([&](QWidget *earlierBox) { retype(earlierBox, first); }, laterBox);
        earlier.Button1Click();
        retype(laterBox, second);
    });
    later.Button1Click();

    const std::string firstDigest = PasswordDigest(settings().passwordKey, first.toStdString());
    QCOMPARE(FileBytes(storePath()), QByteArray::fromStdString(firstDigest));
    QCOMPARE(QString::fromStdString(earlier.masterpwd), first);
    QCOMPARE(QString::fromStdString(later.masterpwd), secondPasses ? second : QString());
    // The later dialog has taken over the digest found in the store, not the one of its own entry.
    // With "BBBBpass2" the two differ and masterpwd stays empty; with "AAAApass1" they agree.
    QCOMPARE(later.pwdhash, firstDigest);
}

void TestMasterpass::storeSetByAnotherStartWhileTheDialogIsOpenIsChecked_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("passes");
    QTest::newRow("the same password passes") << u"AAAApass1"_qs << true;
    QTest::newRow("another password is refused") << u"BBBBpass2"_qs << false;
}

// This start's dialog opened with no store; another start then set the password, before this
// user pressed Start. What the store holds at the press decides, and no input box is shown.
void TestMasterpass::storeSetByAnotherStartWhileTheDialogIsOpenIsChecked()
{
    QFETCH(QString, typed);
    QFETCH(bool, passes);
    ModalLog log;
    OnPasswordDialog([&](TForm2 *dialog) {
        QVERIFY(dialog->pwdhash.empty());
        // Plays the other start: the store appears after the dialog has read the directory as
        // empty, but before Start is pressed.
        WriteStoreFor(settings(), "AAAApass1");
        Find<QLineEdit>(dialog, "Edit1")->setText(typed);
        // Nothing closes the dialog here: the press has to end it in both rows, passed or refused,
        // or the gate would not return.
        Find<QPushButton>(dialog, "Button1")->click();
    });
    QCOMPARE(RunStartupGate(settings()).has_value(), passes);
    QVERIFY(log.inputBoxes.isEmpty());
    QCOMPARE(log.messages, passes ? QStringList() : QStringList { kRefused });
    QCOMPARE(Form2->masterpwd, passes ? typed.toStdString() : std::string());
    QCOMPARE(Form2->pwdhash, PasswordDigest(settings().passwordKey, "AAAApass1"));
    QCOMPARE(FileBytes(storePath()),
        QByteArray::fromStdString(PasswordDigest(settings().passwordKey, "AAAApass1")));
}

void TestMasterpass::unreadableStoreIsReportedAndEveryPasswordRefused()
{
    WriteStoreFor(settings(), "secret");
    QVERIFY(::chmod(QFile::encodeName(storePath()).constData(), 0) == 0);
    if (!RefusesReading(storePath())) {
        // Root reads any file. A kernel attribute that only takes writes refuses to be opened
        // for reading by anyone, so a link to one stands in for the store.
        QVERIFY(QFile::remove(storePath()));
        const QStringList buses = QDir(u"/sys/bus"_qs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &bus : buses) {
            if (QFile::link(u"/sys/bus/"_qs + bus + u"/uevent"_qs, storePath())
                && RefusesReading(storePath()))
                break;
            QFile::remove(storePath());
        }
        // exists() follows the link, so it is false when the loop ran out of candidates and had
        // removed the last one.
        if (!QFileInfo::exists(storePath()))
            QSKIP("no store this user cannot read could be made here");
    }

    ModalLog log;
    bool dialogShown = false;
    OnPasswordDialog([&](TForm2 *dialog) {
        dialogShown = true;
        Find<QLineEdit>(dialog, "Edit1")->setText(u"secret"_qs);
        Find<QPushButton>(dialog, "Button1")->click();
    });
    QVERIFY(!RunStartupGate(settings()));
    QCOMPARE(log.reports, QStringList { kAccessDeniedReport });
    // The one report came while the dialog was being made; pressing Start on it adds no second.
    QCOMPARE(log.reportsWhileCreating, 1);
    QVERIFY(dialogShown);
    // The digest is empty here, as it is with no store, yet the two cases must stay apart:
    // offering the first-time set would let anyone replace a password that merely could not be
    // read.
    QVERIFY(log.inputBoxes.isEmpty());
    QCOMPARE(log.messages, QStringList { kRefused });
    QVERIFY(Form2->pwdhash.empty());
    QVERIFY(Form2->masterpwd.empty());
}

void TestMasterpass::helpLinkOpensThePasswordHelpAndKeepsTheDialog_data()
{
    QTest::addColumn<bool>("byPressAction");
    QTest::newRow("clicked") << false;
    QTest::newRow("pressed by a screen reader") << true;
}

void TestMasterpass::helpLinkOpensThePasswordHelpAndKeepsTheDialog()
{
    QFETCH(bool, byPressAction);
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(u"https"_qs, &recorder, "open");
    ModalLog log;
    bool stayedOpen = false;
    QString typed;
    QStringList messagesWhileOpen;
    OnPasswordDialog([&](TForm2 *dialog) {
        Find<QLineEdit>(dialog, "Edit1")->setText(u"secret"_qs);
        QWidget *link = Find<QWidget>(dialog, "Label3");
        if (byPressAction) {
            QAccessibleInterface *item = QAccessible::queryAccessibleInterface(link);
            QCOMPARE(item->role(), QAccessible::Link);
            // Named by what it shows, so that saying it presses it.
            QCOMPARE(item->text(QAccessible::Name), qobject_cast<QLabel *>(link)->text());
            QCOMPARE(link->focusPolicy(), Qt::NoFocus);
            item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            QTest::qWait(50); // the press acts once the call has returned
        } else {
            QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(10, 10));
        }
        stayedOpen = dialog->isVisible();
        typed = Find<QLineEdit>(dialog, "Edit1")->text();
        messagesWhileOpen = log.messages;
        dialog->close();
    });
    QVERIFY(!RunStartupGate(settings()));
    QDesktopServices::unsetUrlHandler(u"https"_qs);
    // One entry in the list means that one press opens the help once.
    QCOMPARE(recorder.opened, QList<QUrl> { QUrl(u"https://help.test.example#passwd"_qs) });
    QVERIFY(stayedOpen);
    QCOMPARE(typed, u"secret"_qs);
    QVERIFY(messagesWhileOpen.isEmpty());
    QVERIFY(!QFileInfo::exists(storePath()));
}

void TestMasterpass::dialogStandsInTheMiddleOfTheScreen()
{
    ModalLog log;
    QRect frame;
    QRect screen;
    // The geometry is read inside the action, while the window is on screen, and includes the
    // frame.
    OnPasswordDialog([&](TForm2 *dialog) {
        frame = dialog->frameGeometry();
        screen = dialog->screen()->availableGeometry();
        dialog->close();
    });
    QVERIFY(!RunStartupGate(settings()));
    QVERIFY(frame.isValid());
    // One pixel of play allows for integer halving. A frame 268 high on a screen area 1081 high
    // leaves 813, so its top is at 406 and its centre at 539, while the screen's centre is 540.
    QVERIFY2(qAbs(frame.center().x() - screen.center().x()) <= 1
            && qAbs(frame.center().y() - screen.center().y()) <= 1,
        qPrintable(QStringLiteral("frame centre %1,%2; screen centre %3,%4")
                       .arg(frame.center().x())
                       .arg(frame.center().y())
                       .arg(screen.center().x())
                       .arg(screen.center().y())));
}

void TestMasterpass::passedDialogLeavesTheAccessibilityTree()
{
    // Counts the password dialogs among the application's direct accessible children. A missing
    // application interface gives 0, and a child without an interface is skipped.
    const auto dialogsInTree = [] {
        int found = 0;
        QAccessibleInterface *application = QAccessible::queryAccessibleInterface(qApp);
        for (int i = 0; application != nullptr && i < application->childCount(); ++i) {
            if (QAccessibleInterface *child = application->child(i)) {
                if (qobject_cast<TForm2 *>(child->object()) != nullptr)
                    ++found;
            }
        }
        return found;
    };
    WriteStoreFor(settings(), "secret");
    int whileAsking = 0;
    OnPasswordDialog([&](TForm2 *dialog) {
        whileAsking = dialogsInTree();
        Find<QLineEdit>(dialog, "Edit1")->setText(u"secret"_qs);
        Find<QPushButton>(dialog, "Button1")->click();
    });
    QVERIFY(RunStartupGate(settings()));
    // The 1 counted while the dialog was asking shows that the lookup works, so the 0 at the end
    // means that the dialog has left the tree and not that there was no tree to search.
    QCOMPARE(whileAsking, 1);
    // Still there for masterpwd, hidden and without a window a screen reader could find.
    QVERIFY(Form2 != nullptr);
    QCOMPARE(Form2->masterpwd, std::string("secret"));
    QCOMPARE(dialogsInTree(), 0);
}

// The .moc include that follows is needed because the Q_OBJECT classes are declared in a source
// file and not in a header; without it their meta-objects would be missing at link time.
QUORELL_GUI_TEST_MAIN(TestMasterpass)
#include "tst_masterpass.moc"

/*
 * Checks that an exception escaping a handler leads to the error report, and that the button
 * pressed there decides whether the program goes on. One test throws inside this process, once
 * through Guarded() and once through the application's own event delivery. The other starts this
 * same executable again, since End program ends the whole process and would take the test run with
 * it. An environment variable tells main() to play the client in that copy, which prints a word at
 * each stage for the parent to compare. In both, the reaction to the report is armed with
 * OnNextModal() before anything throws.
 */
#include "support/guitest.h"

#include "gui/application.h"
#include "gui/messages.h"
#include "gui/waitcursor.h"

#include <QMouseEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QVBoxLayout>

#include <cstdio>
#include <stdexcept>

using namespace quorell;
using namespace quorell::test;

namespace {

// Set in the environment of the copy of this program that plays the client: "continue" or
// "end" names the error report's button it presses.
constexpr char kChildVariable[] = "QUORELL_ERRORREPORT_CHILD";

void Say(const char *line)
{
    // puts() adds the newline that the parent splits on. Output to a pipe is buffered, so without
    // the flush a line could be lost when End program ends the process.
    std::puts(line);
    std::fflush(stdout);
}

// The client's side: a window whose button throws from a guarded handler. The error report's
// button is pressed as soon as the report shows; after Continue the event loop must still
// run, which the queued "alive" proves.
int RunChild(int argc, char *argv[], const QByteArray &choice)
{
    TApplication application(argc, argv);
    // Declared after the application, so it is destroyed before it.
    const quorell::WaitCursorModule waitCursor;
    QWidget window;
    auto *button = new QPushButton(QStringLiteral("Break"), &window);
    QObject::connect(button, &QPushButton::clicked, button, [button] {
        Guarded([button] {
            Say("before");
            // The caption is "Break", so the throw happens each time and "after" would appear only
            // if the exception had been ignored.
            if (!button->text().isEmpty())
                throw std::runtime_error("Something broke");
            Say("after");
        });
        // Queued once Guarded() has returned, and printed only if the event loop still turns. With
        // End program the process is gone before this line.
        QTimer::singleShot(0, [] {
            Say("alive");
            QApplication::exit(0);
        });
    });
    // Any value other than "end" picks Continue.
    const QString pressed
        = choice == "end" ? QStringLiteral("endProgramButton") : QStringLiteral("continueButton");
    OnNextModal([pressed](QWidget *modal) {
        if (auto *choose = modal->findChild<QPushButton *>(pressed))
            choose->click();
        else
            modal->close();
    });
    // Nothing may hang: a child that is still running here has failed.
    QTimer::singleShot(10000, [] { QApplication::exit(3); });
    window.show();
    // The zero timer puts the click inside exec(), where a running event loop exists for the
    // report to return to.
    QTimer::singleShot(0, button, &QPushButton::click);
    return QApplication::exec();
}

// An event handler that throws without a guard of its own: only the application's notify
// stands between the exception and Qt.
class ThrowingArea final : public QWidget {
public:
    using QWidget::QWidget;

    bool broken = true;
    int reached = 0; // the code after the throw ran

protected:
    // Qt calls this while delivering the event, so the exception leaves through notify and the
    // increment below is not reached.
    void mousePressEvent(QMouseEvent *) override
    {
        if (broken)
            throw std::runtime_error("Something broke");
        ++reached;
    }
};

// What one error report showed.
struct Report {
    QString title;
    QString text;
    // Starts as AutoText, which is not the value the test expects, so a format that was never
    // recorded fails.
    Qt::TextFormat format = Qt::AutoText;
    QStringList buttons;
    QString continueText;
    QString endText;
};

// Records the next error report and presses its Continue.
void ContinueAfterNextReport(QList<Report> *reports)
{
    OnNextModal([reports](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Another modal is closed without being recorded, so the caller's count of reports comes
        // out too low instead of the test hanging.
        if (box == nullptr || box->objectName() != u"errorReport"_qs) {
            modal->close();
            return;
        }
        // The values follow the order of the fields in Report; moving a field means changing this
        // line too.
        Report seen { box->windowTitle(), ModalText(box), box->textFormat(), {}, {}, {} };
        for (QAbstractButton *button : box->buttons())
            seen.buttons << button->text();
        // QMessageBox orders its buttons by platform convention, so the captions are sorted to
        // give one expected list.
        seen.buttons.sort();
        auto *carryOn = Find<QPushButton>(box, "continueButton");
        auto *end = Find<QPushButton>(box, "endProgramButton");
        seen.continueText = carryOn != nullptr ? carryOn->text() : QString();
        seen.endText = end != nullptr ? end->text() : QString();
        // Stored before the click, which ends the box's modal loop and lets the code that raised
        // the report carry on.
        reports->append(seen);
        if (carryOn != nullptr)
            carryOn->click();
        else
            box->close();
    });
}

} // namespace

class TestErrorReport : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void escapedErrorShowsTheReportAndContinueGoesOn_data();
    void escapedErrorShowsTheReportAndContinueGoesOn();
    void choiceInTheReportDecidesTheProcess_data();
    void choiceInTheReportDecidesTheProcess();

private:
    std::unique_ptr<ModalWatchdog> watchdog;
};

void TestErrorReport::init()
{
    watchdog = std::make_unique<ModalWatchdog>();
}

void TestErrorReport::cleanup()
{
    watchdog.reset();
}

void TestErrorReport::escapedErrorShowsTheReportAndContinueGoesOn_data()
{
    QTest::addColumn<bool>("guarded");
    QTest::newRow("from a guarded handler") << true;
    QTest::newRow("from an event handler, caught by the application") << false;
}

void TestErrorReport::escapedErrorShowsTheReportAndContinueGoesOn()
{
    QFETCH(bool, guarded);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new QPushButton(QStringLiteral("Break"), &window);
    auto *area = new ThrowingArea(&window);
    // Keeps the click at (10, 10) inside the area whatever the layout does.
    area->setMinimumSize(50, 50);
    layout->addWidget(button);
    layout->addWidget(area);
    int after = 0;
    QObject::connect(button, &QPushButton::clicked, button, [button, &after] {
        Guarded([button, &after] {
            if (!button->text().isEmpty())
                throw std::runtime_error("Something broke");
            ++after;
        });
    });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QList<Report> reports;
    // The second round shows that one report doesn't prevent the next. The reaction serves a
    // single modal, so it is armed again in each round.
    for (int press = 1; press <= 2; ++press) {
        ContinueAfterNextReport(&reports);
        // click() calls the handler directly, leaving Guarded() to catch the exception. The mouse
        // click travels through the application, whose notify has to catch it.
        if (guarded)
            button->click();
        else
            QTest::mouseClick(area, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(reports.size(), press);
        QVERIFY(window.isVisible());
        // A report still open here would block the window for the next round.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }
    QCOMPARE(after, 0);
    QCOMPARE(area->reached, 0);
    for (const Report &report : reports) {
        QCOMPARE(report.title, u"Orvantis Quorell"_qs);
        // The exception says "Something broke"; the report adds the full stop.
        QCOMPARE(report.text, u"Something broke."_qs);
        QCOMPARE(report.format, Qt::PlainText);
        QCOMPARE(report.buttons, (QStringList { u"Continue"_qs, u"End program"_qs }));
        QCOMPARE(report.continueText, u"Continue"_qs);
        QCOMPARE(report.endText, u"End program"_qs);
    }
}

void TestErrorReport::choiceInTheReportDecidesTheProcess_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<QByteArrayList>("printed");
    QTest::newRow("End program ends at once with exit code 0")
        << u"end"_qs << QByteArrayList { "before" };
    // "after" is missing from both rows: neither choice resumes the handler behind the throw.
    QTest::newRow("Continue skips the rest of the handler and the loop goes on")
        << u"continue"_qs << QByteArrayList { "before", "alive" };
}

void TestErrorReport::choiceInTheReportDecidesTheProcess()
{
    QFETCH(QString, choice);
    QFETCH(QByteArrayList, printed);
    QProcess child;
    // Begins with the full environment, so the child finds its libraries as the parent did, and
    // then adds two entries.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QT_QPA_PLATFORM"_qs, u"offscreen"_qs);
    environment.insert(QString::fromLatin1(kChildVariable), choice);
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    if (!child.waitForFinished(20000)) {
        child.kill();
        // Waits for the killed process to end, so that the QProcess is not destroyed while it
        // still runs.
        child.waitForFinished();
        QFAIL("the child did not end within 20 s");
    }
    const QByteArray errors = child.readAllStandardError();
    // Comes before the exit code, which means nothing after a crash. The child's error output
    // serves as the failure text.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, errors.constData());
    QCOMPARE(child.exitCode(), 0);
    QByteArrayList lines = child.readAllStandardOutput().split('\n');
    // The last newline leaves an empty piece: "before\nalive\n" splits into "before", "alive" and
    // "".
    lines.removeAll(QByteArray());
    QCOMPARE(lines, printed);
}

int main(int argc, char *argv[])
{
    // Read before any application object exists, because a process may have only one and
    // RunChild() creates its own.
    const QByteArray choice = qgetenv(kChildVariable);
    if (!choice.isEmpty())
        return RunChild(argc, argv, choice);

    TApplication application(argc, argv);
    const quorell::WaitCursorModule waitCursor;
    TestErrorReport test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_errorreport.moc"

/*
 * Compares how many requests a second the sign-in service and a local nginx answer under the same
 * TLS load. WebFigures starts both on one test certificate, then hands Alternate two callables
 * that each make one Drive call against one server. Drive puts a set of Workers on one io_context,
 * each a chain of asynchronous steps that starts its own next step until a shared deadline. The
 * Workers add to common counters, which Drive turns into a rate once its threads have joined.
 * Setup errors throw through Fail, while a failed request is only counted, and a run is rejected
 * when too many pile up.
 */
#include "bench/figures.h"

#include "server/pages.h"
#include "server/service.h"
#include "support/servicefixture.h"
#include "support/testing.h"
#include "support/testpki.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace quorell::bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr int kWarmups = 1;
constexpr int kRuns = 5;
// Drive divides by count(), so the unit must stay milliseconds: the same second written as
// seconds(1) would give a rate 1000 times too high.
constexpr auto kRunTime = std::chrono::milliseconds(1000);
// Connections the load keeps busy at once, on two threads: enough to keep two cores of server
// busy, and the load's own work the same for both servers.
constexpr int kConnections = 16;
constexpr int kLoadThreads = 2;
// Also pasted between double quotes into the nginx configuration, where a quote would end the
// string and a dollar sign would start a variable.
constexpr char kReply[] = "3000|Signed in. You can return to your browser.";

[[noreturn]] void Fail(const std::string &what)
{
    throw std::runtime_error("web: " + what);
}

// A port that was free a moment ago, for nginx to listen on.
int FreePort()
{
    // Port 0 lets the system choose; the probe closes on return, which leaves the port for nginx
    // to bind.
    net::io_context io;
    tcp::acceptor probe(io, { net::ip::make_address("127.0.0.1"), 0 });
    return probe.local_endpoint().port();
}

// Tests with a bare TCP connect, without TLS, and drops the connection on return.
bool Accepting(int port)
{
    net::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({ net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port) }, ec);
    return !ec;
}

// Debian's nginx, set up as the service is: the same certificate, TLS policy, headers and
// replies, one worker per processor; its files in a folder of its own.
class Nginx {
public:
    Nginx(const QTemporaryDir &dir, const test::TestPki &pki)
        : port_(FreePort())
    {
        if (::access(kNginx, X_OK) != 0)
            Fail("no nginx at " + std::string(kNginx) + " (scripts/bench installs it)");
        const std::string root = dir.path().toStdString();
        // Workers run as nobody when the bench runs as root: they must read the page.
        ::chmod(root.c_str(), 0755);
        WriteFile(root + "/apps.html", AppsPage());
        const std::string headers
            = "add_header Cache-Control no-store always;\n"
              "add_header Strict-Transport-Security \"max-age=31536000\" always;\n"
              "add_header X-Content-Type-Options nosniff always;\n"
              "add_header Content-Security-Policy \"default-src 'none'; script-src 'self'; "
              "style-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
              "frame-ancestors 'none'\" always;\n";
        // Paths quoted: the temporary folder's name holds the application's, with a blank.
        const auto path = [&root](const std::string &name) { return "\"" + root + name + "\""; };
        // hardware_concurrency may return 0 when the count is unknown, so there are at least two
        // workers. The temp paths keep nginx's scratch files inside this folder. The locations
        // inherit the server's add_header lines only while they have none of their own. The empty
        // types block removes the mapping by file extension, so default_type decides the content
        // type of apps.html.
        const std::string config = "worker_processes "
            + std::to_string(std::max(2u, std::thread::hardware_concurrency())) + ";\nerror_log "
            + path("/error.log") + " warn;\npid " + path("/nginx.pid")
            + ";\nevents { worker_connections 1024; }\nhttp {\n"
              "access_log off;\nkeepalive_timeout 5s;\nclient_body_temp_path "
            + path("/body") + ";\nproxy_temp_path " + path("/proxy") + ";\nfastcgi_temp_path "
            + path("/fastcgi") + ";\nuwsgi_temp_path " + path("/uwsgi") + ";\nscgi_temp_path "
            + path("/scgi") + ";\nserver {\nlisten 127.0.0.1:" + std::to_string(port_)
            + " ssl;\nssl_certificate \"" + pki.serverCert.toStdString()
            + "\";\nssl_certificate_key \"" + pki.serverKey.toStdString()
            + "\";\nssl_protocols TLSv1.2 TLSv1.3;\n"
              "ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305;\n"
              "ssl_prefer_server_ciphers on;\nssl_ecdh_curve X25519:prime256v1:secp384r1;\n"
            + headers
            + "location = /enter/index.php {\ndefault_type \"text/plain; charset=utf-8\";\n"
              "return 200 \""
            + kReply
            + "\";\n}\nlocation = /apps/ {\ntypes { }\ndefault_type \"text/html; charset=utf-8\";\n"
              "root "
            + path("") + ";\ntry_files /apps.html =404;\n}\n}\n}\n";
        WriteFile(root + "/nginx.conf", config);

        // "daemon off" keeps the nginx master as the direct child, so that pid_ is the process to
        // signal and wait for. "-e" directs messages to this folder's log even before the
        // configuration is read.
        const std::vector<std::string> arguments = { kNginx, "-e", root + "/error.log", "-p", root,
            "-c", root + "/nginx.conf", "-g", "daemon off;" };
        std::vector<char *> argv;
        // The pointers refer into the strings of arguments, which must therefore stay unchanged
        // until posix_spawn returns.
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        // posix_spawn returns the error number itself, so errno is not consulted.
        const int failure = posix_spawn(&pid_, kNginx, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failure != 0)
            Fail("cannot start nginx");
        // Polls every 50 ms, for about five seconds at most.
        for (int tries = 0; !Accepting(port_); ++tries) {
            // With WNOHANG, waitpid returns the pid only once the child has ended, so an nginx
            // that rejects its configuration ends the wait early.
            if (tries > 100 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                Fail("nginx did not start; see its log in " + root + "/error.log");
            }
            ::usleep(50 * 1000);
        }
    }

    // Asks nginx to stop, then makes sure it has.
    ~Nginx()
    {
        // kill treats 0 and -1 as a whole group of processes, so an unset pid_ must never reach
        // it.
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGQUIT);
        // SIGQUIT lets nginx finish open requests; it gets 50 waits of 100 ms, five seconds,
        // before SIGKILL.
        for (int waited = 0; waited < 50; ++waited) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            ::usleep(100 * 1000);
        }
        ::kill(pid_, SIGKILL);
        // Collects the killed child so no zombie remains; a signal can interrupt the wait, which
        // then starts again.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) { }
    }
    // A copy would signal and wait for the same process a second time.
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    int Port() const { return port_; }

private:
    // Readable by all: the workers run as nobody when the bench runs as root.
    static void WriteFile(const std::string &path, const std::string &content)
    {
        if (!test::WriteFile(QString::fromStdString(path), QByteArray::fromStdString(content)))
            Fail("cannot write " + path);
    }

    int port_;
    pid_t pid_ = -1;
};

// One connection's loop of the load: a POST over a new TLS connection each time (as the client
// does, a full handshake every time), or GETs one after another on a connection kept open.
class Worker : public std::enable_shared_from_this<Worker> {
public:
    // Keeps references to the caller's counters, string, context and TLS settings, so these must
    // outlive the last handler.
    Worker(net::io_context &io, net::ssl::context &tls, int port, bool newConnectionEach,
        std::chrono::steady_clock::time_point until, std::atomic<long> &done,
        std::atomic<long> &failed, std::string &firstFailure)
        : io_(io)
        , tls_(tls)
        , server_(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port))
        , newConnectionEach_(newConnectionEach)
        , until_(until)
        , done_(done)
        , failed_(failed)
        , firstFailure_(firstFailure)
    {
        // Kept as a member because async_write refers to the bytes without copying them.
        // Content-Length must match the body: "a=b1" is 4 bytes. HTTP/1.1 keeps the GET connection
        // open without an extra header.
        request_ = newConnectionEach_
            ? "POST /enter/index.php HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\nContent-Length: 4\r\n\r\na=b1"
            : "GET /apps/ HTTP/1.1\r\nHost: localhost\r\n\r\n";
    }

    // Starts the first connection and each later one. Needs a Worker owned by a shared_ptr. Past
    // the deadline it starts nothing, so the last handler lets go of the Worker and io.run can
    // return.
    void Connect()
    {
        if (std::chrono::steady_clock::now() >= until_)
            return;
        // A TLS stream serves one session only, so each connection gets a new one.
        stream_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io_, tls_);
        // Bytes left from the previous connection would otherwise be parsed as the start of the
        // next response.
        buffer_.clear();
        auto &socket = beast::get_lowest_layer(*stream_);
        // One limit of five seconds covers both the connect and the handshake.
        socket.expires_after(std::chrono::seconds(5));
        socket.async_connect(server_, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return self->Failed("connect", ec);
            self->stream_->async_handshake(
                net::ssl::stream_base::client, [self](beast::error_code shaken) {
                    if (shaken)
                        return self->Failed("TLS handshake", shaken);
                    self->Request();
                });
        });
    }

private:
    void Request()
    {
        // Renews the limit for this write and read; on a kept-open connection the old one would
        // run out five seconds after it was set.
        beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(5));
        net::async_write(*stream_, net::buffer(request_),
            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->Failed("write", ec);
                // A parser takes a single message, so each response needs a fresh one.
                self->parser_.emplace();
                http::async_read(*self->stream_, self->buffer_, *self->parser_,
                    [self](beast::error_code read, std::size_t) {
                        // A status other than 200 counts as a failure with a clear error code,
                        // which tells Failed to report the status instead.
                        if (read || self->parser_->get().result() != http::status::ok)
                            return self->Failed("read", read);
                        // Replies arriving after the deadline are not counted, since the rate is
                        // worked out over kRunTime alone.
                        if (std::chrono::steady_clock::now() < self->until_)
                            ++self->done_;
                        if (self->newConnectionEach_) {
                            beast::get_lowest_layer(*self->stream_).close();
                            return self->Connect();
                        }
                        if (std::chrono::steady_clock::now() < self->until_)
                            self->Request();
                    });
            });
    }

    // Called with a clear ec only after a complete read, so parser_ holds a response whenever its
    // status is used.
    void Failed(const char *step, beast::error_code ec)
    {
        // The atomic increment returns 0 to exactly one caller, even with two threads, so the
        // string is written once without a lock.
        if (failed_++ == 0)
            firstFailure_ = std::string(step) + ": "
                + (ec ? ec.message()
                      : "status " + std::to_string(parser_->get().result_int()) + " "
                            + parser_->get().body());
        // Replaces the connection in GET mode too, as the old one may be unusable after an error.
        Connect();
    }

    net::io_context &io_;
    net::ssl::context &tls_;
    const tcp::endpoint server_;
    const bool newConnectionEach_;
    const std::chrono::steady_clock::time_point until_;
    std::atomic<long> &done_;
    std::atomic<long> &failed_;
    std::string &firstFailure_; // written once, by the first failure
    std::string request_;
    std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> stream_;
    beast::flat_buffer buffer_;
    std::optional<http::response_parser<http::string_body>> parser_;
};

// Requests answered a second, over one run.
Sample Drive(int port, const std::string &caFile, bool newConnectionEach)
{
    net::io_context io;
    net::ssl::context tls(net::ssl::context::tls_client);
    // Each handshake checks the server's certificate against this CA; a mismatch shows up as a
    // failed TLS handshake.
    tls.load_verify_file(caFile);
    tls.set_verify_mode(net::ssl::verify_peer);
    std::atomic<long> done { 0 };
    std::atomic<long> failed { 0 };
    std::string firstFailure;
    // Set before the first connection, so the time spent connecting is part of the run.
    const auto until = std::chrono::steady_clock::now() + kRunTime;
    // Connect queues work before any thread calls io.run, which would return at once on an empty
    // context. Afterwards only the pending handler owns the Worker.
    for (int i = 0; i < kConnections; ++i) {
        std::make_shared<Worker>(
            io, tls, port, newConnectionEach, until, done, failed, firstFailure)
            ->Connect();
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kLoadThreads; ++i)
        threads.emplace_back([&io] { io.run(); });
    // After the joins no handler is left to touch the locals, and firstFailure can be read without
    // a lock.
    for (std::thread &thread : threads)
        thread.join();
    // Integer division: with 2050 replies, 20 failures pass and 21 do not; below 100 replies a
    // single failure rejects the run.
    if (failed > done / 100)
        Fail(std::to_string(failed.load()) + " requests failed against port " + std::to_string(port)
            + ", the first at " + firstFailure);
    return { static_cast<double>(done) * 1000.0 / static_cast<double>(kRunTime.count()) };
}

} // namespace

std::vector<Figure> WebFigures()
{
    // Declared before the servers and so removed after them: nginx uses its folder until its
    // destructor has run.
    QTemporaryDir dir;
    QTemporaryDir nginxDir;
    if (!dir.isValid() || !nginxDir.isValid())
        Fail("no temporary folder");
    const test::TestPki pki = test::MakeTestPki(dir.path());
    if (!pki.ok())
        Fail(pki.error.toStdString());
    const std::string ca = pki.caCert.toStdString();

    SignInService service(test::TestServiceOptions(pki));
    // Gives the status, content type and text that nginx's sign-in location returns, so both
    // servers send the same reply.
    service.SetReplyOverride([](const std::string &) {
        return RouteReply { 200, "text/plain; charset=utf-8", kReply, {} };
    });
    if (!service.Start())
        Fail("service did not start: " + service.Error());
    const Nginx nginx(nginxDir, pki);

    std::vector<Figure> figures;
    for (const bool newConnectionEach : { true, false }) {
        // Drive's Sample holds one value, hence index 0 for both results.
        const auto [ours, theirs] = Alternate(
            kWarmups, kRuns, [&] { return Drive(service.Port(), ca, newConnectionEach); },
            [&] { return Drive(nginx.Port(), ca, newConnectionEach); });
        Figure figure { newConnectionEach ? "6. vs nginx: POST, new TLS connection each"
                                          : "6. vs nginx: GET on kept-open connections",
            "req/s", ours[0], theirs[0], 0.50 };
        // A rate, unlike the times and memory sizes of the start-up figures, is better when
        // larger.
        figure.higherIsBetter = true;
        figures.push_back(figure);
    }
    service.Stop();
    return figures;
}

} // namespace quorell::bench

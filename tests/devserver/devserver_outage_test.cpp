// The reference server's outage mode: for the time it was given every bridge API call is answered 503 and
// the push service refuses connections and cuts the open ones; then everything answers again as before,
// the same devices and queue included. Also the TLS identity it serves with.
#include "realtime_harness.h"

#include "devserver/tls_identity.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(DevServerOutage, AnswersEveryBridgeCall503AndRefusesPushThenComesBackWithItsState)
{
    RealtimeHarness harness;
    const auto [token, deviceId] = harness.pairDevice();
    harness.addPrinter(1);
    const int job = harness.queueJob(1);
    // Subscribed before the outage begins, so its closed flag later tells that an open connection
    // was cut rather than refused.
    PusherTestSocket before;
    ASSERT_TRUE(harness.connectDevice(before, token, deviceId));

    // The default handed to value() is the opposite of what is expected, so an answer without the
    // field fails the check; the later GET does the same with true.
    EXPECT_EQ(harness.call("POST", "/admin/outage", {{"seconds", 60}}).json.value("active", false), true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return before.closed; }, 5000)) << "open sockets are cut";
    const DevAnswer during = harness.call("GET", "/api/bridge/session", nullptr, token);
    EXPECT_EQ(during.status, 503);
    EXPECT_EQ(
        harness.call("POST", "/api/bridge/print/pull", {{"reachable_printer_ids", {1}}, {"limit", 5}}, token).status,
        503);
    PusherTestSocket refused;
    EXPECT_FALSE(refused.open(harness.realtime.url(), harness.realtime.key())) << "new connections are refused";
    EXPECT_EQ(harness.call("GET", "/admin/jobs").status, 200) << "the admin side stays up";

    // The outage runs on the harness clock. Moving it by exactly the 60 s asked for must already
    // be enough, so the end instant lies outside the outage.
    harness.clock->advance(60s);
    EXPECT_FALSE(harness.call("GET", "/admin/outage").json.value("active", true));
    EXPECT_EQ(harness.call("GET", "/api/bridge/session", nullptr, token).status, 200) << "the same credential";
    const DevAnswer pulled =
        harness.call("POST", "/api/bridge/print/pull", {{"reachable_printer_ids", {1}}, {"limit", 5}}, token);
    ASSERT_EQ(pulled.status, 200);
    // The pull answered 503 above must not have taken the job: it is handed out here, once, under
    // its old id.
    ASSERT_EQ(pulled.json["jobs"].size(), 1u);
    EXPECT_EQ(pulled.json["jobs"][0].value("id", 0), job) << "the queue is kept";
    PusherTestSocket after;
    EXPECT_TRUE(harness.connectDevice(after, token, deviceId)) << "push listens again on its port";

    // Ended early on request.
    harness.call("POST", "/admin/outage", {{"seconds", 30}});
    EXPECT_EQ(harness.call("GET", "/api/bridge/session", nullptr, token).status, 503);
    // The clock has not moved since the 30 s outage began, so only this request for zero seconds
    // can have ended it.
    harness.call("POST", "/admin/outage", {{"seconds", 0}});
    EXPECT_EQ(harness.call("GET", "/api/bridge/session", nullptr, token).status, 200);
}

TEST(DevServerTls, ReadsAPemCertificateAndKeyAndSaysWhatIsWrongOtherwise)
{
    QTemporaryDir folder;
    const QString certificate = folder.filePath(QStringLiteral("c.pem"));
    const QString key = folder.filePath(QStringLiteral("k.pem"));
    QString error;
    EXPECT_FALSE(TlsIdentity::load(certificate, key, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot read "))) << error.toStdString();

    {
        // The inner blocks destroy each QFile, which flushes and closes it, before load() reads
        // the same path.
        QFile file(certificate);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a certificate");
    }
    {
        QFile file(key);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a key");
    }
    // Both files are bad now, yet the message is about the certificate. Only its end is compared
    // because the folder's path differs between runs.
    EXPECT_FALSE(TlsIdentity::load(certificate, key, &error));
    EXPECT_TRUE(error.endsWith(QStringLiteral("holds no PEM certificate"))) << error.toStdString();
}

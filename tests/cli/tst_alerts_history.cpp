// The headless command's history, webhook and CSV output, end to end against loopback servers.

#include "monitor/alert_settings.h"
#include "monitor/state_changes.h"
#include "monitor/webhook_sender.h"
#include "store/form_state_store.h"
#include "support/loopback_server.h"
#include "support/smtp_sink.h"
#include "support/test_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUrlQuery>

#include <atomic>

using namespace Qt::StringLiterals;

namespace {

// /flip answers 200, 503, 200, ...; /down always 500; anything else 200.
LoopbackHandler FlippingSites()
{
    auto flips = std::make_shared<std::atomic<int>>(0);
    return [flips](const LoopbackRequest& request) {
        if (request.Path() == "/flip")
            return flips->fetch_add(1) == 1 ? LoopbackResponse::Status(503) : LoopbackResponse::Ok();
        return request.Path() == "/down" ? LoopbackResponse::Status(500) : LoopbackResponse::Ok();
    };
}

} // namespace

class TestAlertsHistory final : public QObject
{
    Q_OBJECT

private slots:
    void flippingSiteLeavesChangesWebhookAndCsv();
    void alertTextNamesFiveAndCounts();
    void webhookRetriesThenDrops();
    void notifyTestNamesEachFailure();
    void confirmPassesHoldsBackOneBadPass();
};

// Three passes: /flip answers 200, 503, 200; /down always 500; /ok,x always 200.
void TestAlertsHistory::flippingSiteLeavesChangesWebhookAndCsv()
{
    LoopbackServer sites;
    LoopbackServer receiver;
    QVERIFY(sites.IsListening() && receiver.IsListening());
    sites.SetHandler(FlippingSites());
    receiver.SetDefault(LoopbackResponse::Status(204));

    QTemporaryDir dir;
    const QString list = dir.filePath(u"sites.txt"_s);
    const QString history = dir.filePath(u"h.sqlite"_s);
    const QString config = dir.filePath(u"empty.ini"_s);
    QVERIFY(WriteFileBytes(config, {}));
    QVERIFY(WriteFileBytes(list,
        (sites.Url(u"/flip"_s) + u"\n"_s + sites.Url(u"/down"_s).replace(u"//"_s, u"//ann:secret@"_s) + u"\n"_s
            + sites.Url(u"/ok,x?a=1,2"_s) + u"\n"_s)
            .toUtf8()));
    QProcess process;
    process.setProgram(QStringLiteral(PATROL_BINARY));
    process.setArguments({ u"--headless"_s, u"--config"_s, config, u"--sites"_s, list, u"--threads"_s, u"1"_s,
        u"--interval"_s, u"0"_s, u"--passes"_s, u"3"_s, u"--status-codes"_s, u"200"_s, u"--format"_s, u"csv"_s,
        u"--history"_s, history, u"--notify-url"_s, receiver.Url(u"/hook?token=secret"_s) });
    process.start();
    QVERIFY(process.waitForFinished(120'000));
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(process.exitCode() == 2, errors.constData());
    const QByteArray csv = process.readAllStandardOutput();
    // The password stays in the request and the private history file, nowhere else.
    QVERIFY(csv.contains("//ann:***@") && !csv.contains("secret"));
    QCOMPARE(int(QFile::permissions(history) & 0x0077), 0); // neither group nor others

    // Python's csv module reads the output back field for field.
    QProcess python;
    python.start(u"python3"_s,
        { u"-c"_s,
            u"import csv, io, json, sys; print(json.dumps(list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, "
            "encoding='utf-8', newline='')))))"_s });
    python.write(csv);
    python.closeWriteChannel();
    QVERIFY(python.waitForFinished(30'000));
    const QJsonArray rows = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    QCOMPARE(rows.size(), 1 + 9);
    QCOMPARE(rows.at(0).toArray().at(3).toString(), u"正常/不正常"_s);
    for (int i = 1; i < rows.size(); ++i) {
        const QJsonArray row = rows.at(i).toArray();
        QCOMPARE(row.size(), 8);
        // The reason is the last column, filled for abnormal checks only.
        QCOMPARE(row.at(7).toString().isEmpty(), row.at(3).toString() == u"正常"_s);
    }
    bool sawComma = false;
    for (const QJsonValue& row : rows)
        sawComma = sawComma || row.toArray().at(2).toString() == sites.Url(u"/ok,x?a=1,2"_s);
    QVERIFY(sawComma);

    // The webhook got every change once, in order, in few POSTs.
    QVERIFY(receiver.RequestCount() >= 1 && receiver.RequestCount() <= 3);
    QStringList posted;
    for (const LoopbackRequest& request : receiver.Requests()) {
        QCOMPARE(request.method, QByteArray("POST"));
        QVERIFY(!request.body.contains("secret"));
        for (const QJsonValue& value : QJsonDocument::fromJson(request.body).array()) {
            const QJsonObject o = value.toObject();
            QVERIFY(o.contains(u"status_text"_s) && o.contains(u"found"_s) && o.contains(u"at_ms"_s));
            QCOMPARE(o.value(u"reason"_s).isNull(), o.value(u"normal"_s).toBool());
            posted << u"%1 %2 %3 %4"_s.arg(QUrl(o.value(u"url"_s).toString()).path())
                          .arg(o.value(u"normal"_s).toBool())
                          .arg(o.value(u"status"_s).toInt())
                          .arg(o.value(u"pass"_s).toInt());
        }
    }
    posted.sort();
    QCOMPARE(posted, QStringList({ u"/down 0 500 1"_s, u"/flip 0 503 2"_s, u"/flip 1 200 3"_s }));

    QStringList changes;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, u"read"_s);
        db.setDatabaseName(history);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY(q.exec(u"SELECT url, normal, status FROM changes ORDER BY at_ms, rowid"_s));
        while (q.next())
            changes << u"%1 %2 %3"_s.arg(
                QUrl(q.value(0).toString()).path(), q.value(1).toString(), q.value(2).toString());
    }
    QSqlDatabase::removeDatabase(u"read"_s);
    QCOMPARE(changes, QStringList({ u"/down 0 500"_s, u"/flip 0 503"_s, u"/flip 1 200"_s }));
}

void TestAlertsHistory::alertTextNamesFiveAndCounts()
{
    QVector<StateChange> changes;
    for (int i = 1; i <= 7; ++i)
        changes.append({ u"http://s%1/"_s.arg(i), false, 0, {}, 0, 0, 1, 0, {}, {} });
    changes[1].reason = FailureReason::ConnectionRefused;
    // Noon: the dates hold in the time zones of the tests' machines.
    const qint64 now = 43'200;
    changes.append({ u"https://soon/"_s, true, 200, {}, 0, 0, 1, now + 13 * 86400, {}, {} });
    changes.append({ u"https://soon/"_s, true, 200, {}, 0, 0, 1, now + 13 * 86400, {}, {}, false, 14 });
    changes.append({ u"https://gone/"_s, false, 0, {}, 0, 0, 1, now - 1, {}, {}, false, 3 });
    QCOMPARE(AlertText(changes, now),
        u"7 个网站不正常：http://s1/、http://s2/（连接被拒绝）、http://s3/、http://s4/、http://s5/ 等 7 个\n"
        "1 个网站恢复正常：https://soon/\n"
        "2 个网站的证书即将到期：soon（1970-01-14 到期，还剩 13 天）、gone（1970-01-01 已过期）"_s);
}

// A failing receiver is tried again after the back-off; one that never answers costs a message, not a hang.
void TestAlertsHistory::webhookRetriesThenDrops()
{
    LoopbackServer receiver;
    QVERIFY(receiver.IsListening());
    auto calls = std::make_shared<std::atomic<int>>(0);
    receiver.SetHandler([calls](const LoopbackRequest&) {
        return calls->fetch_add(1) == 0 ? LoopbackResponse::Status(500) : LoopbackResponse::Status(204);
    });
    {
        WebhookSender sender(receiver.Url(u"/hook"_s));
        QSignalSpy dropped(&sender, &WebhookSender::Dropped);
        sender.SetRetryDelays({ 50, 50 });
        sender.Post("[1]", 1);
        QVERIFY(receiver.WaitForRequests(2, 10'000));
        QTest::qWait(200);
        QCOMPARE(dropped.count(), 0);
        QCOMPARE(sender.Finish(1000), 0);
    }
    QCOMPARE(receiver.RequestCount(), 2);
    QCOMPARE(receiver.Requests().last().body, QByteArray("[1]"));

    WebhookSender nowhere(u"http://127.0.0.1:%1/"_s.arg(ClosedPort()));
    QSignalSpy dropped(&nowhere, &WebhookSender::Dropped);
    QSignalSpy lost(&nowhere, &WebhookSender::Undelivered);
    nowhere.SetRetryDelays({ 10, 10, 10 });
    nowhere.Post("[2]", 4);
    QVERIFY(dropped.wait(10'000));
    QCOMPARE(lost.count(), 1);
    QCOMPARE(lost.at(0).at(0).toInt(), 4);
    QVERIFY(dropped.at(0).at(0).toString().contains(u"4 个状态变化"_s));
}

// --notify-test: one message per target; exit 0 only if all went through, each refusal with its code on stderr.
void TestAlertsHistory::notifyTestNamesEachFailure()
{
    LoopbackServer robots;
    QVERIFY(robots.IsListening());
    robots.SetHandler([](const LoopbackRequest& request) {
        return LoopbackResponse::Ok(request.Path() == "/refuses" ? R"({"errcode":93000,"errmsg":"invalid webhook url"})"
                                                                 : R"({"errcode":0,"errmsg":"ok"})",
            "application/json");
    });
    auto run = [&](const QStringList& targets) {
        QProcess process;
        QStringList arguments { u"--headless"_s, u"--notify-test"_s };
        for (const QString& target : targets) {
            if (target.startsWith(u"--"_s))
                arguments << target; // --config=FILE
            else
                arguments << u"--notify"_s << target << u"--notify-secret"_s << u"s"_s;
        }
        process.start(QStringLiteral(PATROL_BINARY), arguments);
        process.waitForFinished(60'000);
        return std::pair(process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
    };
    const QString good = u"dingtalk="_s + robots.Url(u"/ok"_s);
    const auto [allGood, quiet] = run({ good, u"webhook="_s + robots.Url(u"/hook"_s) });
    QCOMPARE(allGood, 0);
    QVERIFY2(quiet.contains(u"2 个目标成功，0 个失败"_s), qPrintable(quiet));
    QVERIFY(robots.Requests().first().target.startsWith("/ok?timestamp="));

    const auto [status, errors] = run({ good, u"wecom="_s + robots.Url(u"/refuses"_s) });
    QCOMPARE(status, 1);
    QVERIFY2(
        errors.contains(u"wecom"_s) && errors.contains(u"错误码 93000：invalid webhook url"_s), qPrintable(errors));
    QCOMPARE(robots.RequestCount(), 4);

    // Mail with the wrong password: the server's code on stderr, the password nowhere; markdown for a robot.
    SmtpSink sink(u"lamp"_s, u"right"_s);
    QTemporaryDir dir;
    const QString ca = dir.filePath(u"ca.pem"_s);
    QVERIFY(sink.Port() && WriteFileBytes(ca, LoopbackServer::CertificatePem()));
    QProcess process;
    process.start(QStringLiteral(PATROL_BINARY),
        { u"--headless"_s, u"--notify-test"_s, u"--notify"_s,
            u"smtp://lamp:Wr0ngPw@127.0.0.1:%1/?from=a@example.com&to=b@example.com&cafile=%2"_s.arg(sink.Port())
                .arg(ca),
            u"--notify"_s, good, u"--notify-format"_s, u"markdown"_s });
    QVERIFY(process.waitForFinished(60'000));
    const QString mailErrors = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(mailErrors.contains(u"smtp smtp://lamp:***@127.0.0.1"_s) && mailErrors.contains(u"应答码 535"_s)
            && !mailErrors.contains(u"Wr0ngPw"_s) && mailErrors.contains(u"1 个目标成功"_s),
        qPrintable(mailErrors));
    const QByteArray markdownStart = "{\"markdown\":{\"text\":\"巡更灯：测试通知";
    QVERIFY(robots.Requests().last().body.startsWith(markdownStart));

    // Without targets on the command line the window's, from the ini, secret included; the command line wins.
    const QString ini = dir.filePath(u"a.ini"_s);
    {
        FormStateStore store;
        QVERIFY(store.SetFile(ini, 0));
        AlertSettings stored;
        stored.targets = { { NotifyKind::WeCom, robots.Url(u"/refuses"_s), {} },
            { NotifyKind::DingTalk, robots.Url(u"/ok"_s), u"ini-secret"_s } };
        QVERIFY(WriteAlertSettings(store, stored));
    }
    const auto [fromIni, iniErrors] = run({ u"--config="_s + ini });
    QCOMPARE(fromIni, 1);
    QVERIFY2(iniErrors.contains(u"错误码 93000"_s) && iniErrors.contains(u"1 个目标成功，1 个失败"_s),
        qPrintable(iniErrors));
    const QByteArray signedTarget = robots.Requests().last().target;
    const QByteArray timestamp
        = QUrlQuery(QUrl(QString::fromLatin1(signedTarget))).queryItemValue(u"timestamp"_s).toLatin1();
    QVERIFY(signedTarget.endsWith(
        "&sign=" + QUrl::toPercentEncoding(DingTalkSign(timestamp.toLongLong(), u"ini-secret"_s))));
    QCOMPARE(run({ u"--config="_s + ini, good }).first, 0);
}

// With --confirm-passes 2, /flip (200, 503, 200) is never told; /down only at its second pass.
void TestAlertsHistory::confirmPassesHoldsBackOneBadPass()
{
    LoopbackServer sites;
    LoopbackServer receiver;
    QVERIFY(sites.IsListening() && receiver.IsListening());
    sites.SetHandler(FlippingSites());
    QTemporaryDir dir;
    const QString list = dir.filePath(u"sites.txt"_s);
    const QString config = dir.filePath(u"empty.ini"_s);
    QVERIFY(WriteFileBytes(config, {}));
    QVERIFY(WriteFileBytes(list, (sites.Url(u"/flip"_s) + u"\n"_s + sites.Url(u"/down"_s)).toUtf8()));
    QProcess process;
    process.start(QStringLiteral(PATROL_BINARY),
        { u"--headless"_s, u"--config"_s, config, u"--sites"_s, list, u"--threads"_s, u"1"_s, u"--interval"_s, u"0"_s,
            u"--passes"_s, u"3"_s, u"--no-history"_s, u"--confirm-passes"_s, u"2"_s, u"--notify-url"_s,
            receiver.Url(u"/hook"_s) });
    QVERIFY(process.waitForFinished(120'000));
    QCOMPARE(process.exitCode(), 2);
    QStringList posted;
    for (const LoopbackRequest& request : receiver.Requests()) {
        for (const QJsonValue& value : QJsonDocument::fromJson(request.body).array()) {
            const QJsonObject o = value.toObject();
            posted << u"%1 %2"_s.arg(QUrl(o.value(u"url"_s).toString()).path()).arg(o.value(u"pass"_s).toInt());
        }
    }
    QCOMPARE(posted, QStringList({ u"/down 2"_s }));
}

QTEST_GUILESS_MAIN(TestAlertsHistory)
#include "tst_alerts_history.moc"

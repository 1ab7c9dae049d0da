// The pieces of the headless command that the end-to-end runs cannot pin down exactly.

#include "cli/check_line_format.h"
#include "cli/headless_options.h"
#include "cli/headless_settings.h"
#include "cli/site_list_file.h"
#include "http/url_text.h"
#include "monitor/csv_field.h"
#include "monitor/monitoring_run.h"
#include "monitor/status_codes.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTextCodec>

using namespace Qt::StringLiterals;

class TestHeadlessParts final : public QObject
{
    Q_OBJECT

private slots:
    void hostileTextsStayOneLineAndOneField();
    void siteListFilesDecodeUtf8OrGb18030();
    void secretsAndFormulasStayInert();
    void optionsOverrideStoredSettings();
    void argumentForms_data();
    void argumentForms();
};

void TestHeadlessParts::hostileTextsStayOneLineAndOneField()
{
    LoadStatusCodeList();
    CheckRecord record;
    record.pass = 3;
    record.row = 7;
    record.url = u"http://例子.中国/a\"b\\c\td\ne"_s + QChar(1) + u"f"_s;
    record.normal = false;
    record.status = 0;
    record.found = -1;
    record.elapsedMs = 10250;
    record.byStatus = true;
    record.byContent = true;

    const QByteArray json = FormatCheckLine(record, HeadlessOptions::Format::Jsonl);
    QVERIFY(json.endsWith('\n'));
    QCOMPARE(json.count('\n'), 1);
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object.value(u"url"_s).toString(), record.url);
    QCOMPARE(object.value(u"normal"_s).toBool(true), false);
    QCOMPARE(object.value(u"found"_s).toInt(), -1);
    QCOMPARE(object.value(u"elapsed_ms"_s).toInteger(), 10250);
    QCOMPARE(object.value(u"status_text"_s).toString(), u"0|访问异常，没有信号"_s);

    const QByteArray tsv = FormatCheckLine(record, HeadlessOptions::Format::Tsv);
    QCOMPARE(tsv.count('\n'), 1);
    const QStringList fields = QString::fromUtf8(tsv.chopped(1)).split(u'\t');
    QCOMPARE(fields,
        (QStringList { u"3"_s, u"7"_s, u"http://例子.中国/a\"b\\c d e\\u0001f"_s, u"不正常"_s,
            u"0|访问异常，没有信号"_s, u"找不到"_s, u"10.25 秒"_s }));
}

void TestHeadlessParts::siteListFilesDecodeUtf8OrGb18030()
{
    const QString expected = u"http://例子.中国/路径\r\nhttp://b.test/"_s;
    QCOMPARE(DecodeSiteListBytes("\xEF\xBB\xBFhttp://\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD/"
                                 "\xE8\xB7\xAF\xE5\xBE\x84\r\nhttp://b.test/\r\n"),
        expected);
    const QByteArray gb = QTextCodec::codecForName("GB18030")->fromUnicode(expected).replace("\r\n", "\n");
    QCOMPARE(DecodeSiteListBytes(gb), expected);
    QCOMPARE(DecodeSiteListBytes({}), QString());

    // One stray byte (line 2) and one line that is neither (line 3, 0x80 alone): the UTF-8 lines read as UTF-8.
    QList<qsizetype> undecodable;
    const QString mixed = DecodeSiteListBytes("http://\xE4\xBE\x8B.cn/\nhttp://b/\xA1\xA1\r\nhttp://c/\x80\n"
                                              "http://\xE4\xB8\xAD.cn/\n",
        &undecodable);
    QCOMPARE(mixed.split(u"\r\n"_s).value(0), u"http://例.cn/"_s);
    QCOMPARE(mixed.split(u"\r\n"_s).value(1), u"http://b/\u3000"_s);
    QCOMPARE(mixed.split(u"\r\n"_s).value(3), u"http://中.cn/"_s);
    QCOMPARE(undecodable, QList<qsizetype>({ 3 }));
}

// What leaves the process: passwords masked, formula starts defused, controls escaped; the CSV still parses.
void TestHeadlessParts::secretsAndFormulasStayInert()
{
    QCOMPARE(RedactedUrl(u"https://ann:s3cr:et@host:8/p?q=1@2"_s), u"https://ann:***@host:8/p?q=1@2"_s);
    QCOMPARE(RedactedUrl(u"ann:pw@host/x"_s), u"ann:***@host/x"_s);
    for (const QString& kept : { u"http://ann@host/"_s, u"http://host:8/a:b@c"_s, u"http://h/?u=a:b@c"_s, QString() })
        QCOMPARE(RedactedUrl(kept), kept);
    QCOMPARE(RedactedNotifyUrl(u"https://u:p@hooks/x?token=t#f"_s), u"https://u:***@hooks/x?***"_s);
    QCOMPARE(RedactedNotifyUrl(u"https://api.telegram.org/bot123456:AAbbCCddEE/sendMessage?chat_id=1"_s),
        u"https://api.telegram.org/***/sendMessage?***"_s);
    QCOMPARE(RedactedNotifyUrl(u"https://hooks.slack.com/services/T0/B0/a1b2c3d4e5f6g7h8"_s),
        u"https://hooks.slack.com/services/T0/B0/***"_s);

    QCOMPARE(CsvField(u"=HYPERLINK(1)"_s), u"'=HYPERLINK(1)"_s);
    QCOMPARE(CsvField(u"\tx"_s), u"'\tx"_s);
    QCOMPARE(CsvField(u"-1,2"_s), u"\"'-1,2\""_s);
    QCOMPARE(CsvField(u"a\x1b[2Jb"_s + QChar(0x85)), u"a\\u001b[2Jb\\u0085"_s);
    QCOMPARE(CsvField(u"a=b"_s), u"a=b"_s);

    CheckRecord record;
    record.url = u"http://ann:pw@h/"_s + QChar(0x7f);
    const QByteArray json = FormatCheckLine(record, HeadlessOptions::Format::Jsonl);
    QCOMPARE(QJsonDocument::fromJson(json).object().value(u"url"_s).toString(), u"http://ann:***@h/"_s + QChar(0x7f));
    QVERIFY(!json.contains('\x7f'));
    QVERIFY(FormatCheckLine(record, HeadlessOptions::Format::Tsv).contains("http://ann:***@h/\\u007f\t"));
}

void TestHeadlessParts::optionsOverrideStoredSettings()
{
    MonitorSettings stored;
    stored.byStatus = false;
    stored.byContent = false;
    stored.threadsText = u"abc"_s; // would stall the run
    MonitorSettings settings;
    QString error;
    HeadlessOptions options;
    QVERIFY(!ApplyOptions(stored, options, &settings, &error));
    QVERIFY2(error.contains(u"--threads"_s), qPrintable(error));

    options.threads = u"50"_s;
    options.statusCodes = u"200|204"_s;
    options.content = u"ok"_s;
    options.invertContent = true;
    QVERIFY(ApplyOptions(stored, options, &settings, &error));
    QCOMPARE(settings.threadsText, u"50"_s);
    QVERIFY(settings.byStatus);
    QCOMPARE(settings.statusCodes, u"200|204"_s);
    QVERIFY(settings.byContent);
    QCOMPARE(settings.contentKeywords, u"ok"_s);
    QVERIFY(settings.invertContent);
    QCOMPARE(settings.timeoutText, stored.timeoutText);
    QCOMPARE(settings.intervalText, stored.intervalText);

    stored.threadsText = u"5"_s;
    stored.byStatus = true;
    options = {};
    options.noStatus = true;
    QVERIFY(ApplyOptions(stored, options, &settings, &error));
    QVERIFY(!settings.byStatus);
}

void TestHeadlessParts::argumentForms_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("valid");
    QTest::newRow("separate value") << QStringList { u"--threads"_s, u"200"_s } << true;
    QTest::newRow("inline value") << QStringList { u"--threads=200"_s, u"--headless"_s } << true;
    QTest::newRow("empty codes") << QStringList { u"--status-codes="_s } << true;
    QTest::newRow("decimal interval") << QStringList { u"--interval"_s, u"0.5"_s } << true;
    QTest::newRow("too many threads") << QStringList { u"--threads"_s, u"1001"_s } << false;
    QTest::newRow("negative timeout") << QStringList { u"--timeout"_s, u"-1"_s } << false;
    QTest::newRow("interval word") << QStringList { u"--interval"_s, u"soon"_s } << false;
    QTest::newRow("flag with value") << QStringList { u"--no-status=1"_s } << false;
    QTest::newRow("passes zero") << QStringList { u"--passes"_s, u"0"_s } << false;
    QTest::newRow("stray word") << QStringList { u"sites.txt"_s } << false;
    QTest::newRow("shard") << QStringList { u"--shard=2/3"_s } << true;
    QTest::newRow("shard out of range") << QStringList { u"--shard"_s, u"3/3"_s } << false;
    QTest::newRow("shard of zero") << QStringList { u"--shard"_s, u"0/0"_s } << false;
    QTest::newRow("listen v4") << QStringList { u"--listen"_s, u"127.0.0.1:9464"_s } << true;
    QTest::newRow("listen v6") << QStringList { u"--listen=[::1]:0"_s } << true;
    QTest::newRow("listen any") << QStringList { u"--listen=:9464"_s } << true;
    QTest::newRow("listen bare v6") << QStringList { u"--listen=::1:9464"_s } << false;
    QTest::newRow("listen big port") << QStringList { u"--listen=h:65536"_s } << false;
    QTest::newRow("conflicting status") << QStringList { u"--no-status"_s, u"--invert-status"_s } << false;
}

void TestHeadlessParts::argumentForms()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, valid);
    HeadlessOptions options;
    QString error;
    QCOMPARE(ParseHeadlessArguments(arguments, &options, &error), valid);
    QCOMPARE(error.isEmpty(), valid);
}

QTEST_GUILESS_MAIN(TestHeadlessParts)
#include "tst_headless_parts.moc"

#include "cli/site_board.h"
#include "cli/status_page.h"
#include "monitor/monitoring_run.h"
#include "store/history_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 kNow = 1'800'000'000'000; // a fixed wall clock

CheckRecord Check(const QString& url, bool normal, qint64 atMs, int status = 0)
{
    CheckRecord r;
    r.url = url;
    r.normal = normal;
    r.byStatus = true;
    r.status = normal ? 200 : status;
    r.elapsedMs = 42;
    r.reason = normal ? FailureReason::None : FailureReason::ConnectionRefused;
    r.finishedAtMs = atMs;
    return r;
}

WebAnswer Get(StatusPage& page, const QByteArray& target, const QByteArray& ifNoneMatch = {})
{
    WebRequest request;
    request.method = "GET";
    const qsizetype q = target.indexOf('?');
    request.path = q < 0 ? target : target.left(q);
    request.query = q < 0 ? QByteArray() : target.mid(q + 1);
    if (!ifNoneMatch.isEmpty())
        request.headers.insert("if-none-match", ifNoneMatch);
    return page.Answer(request);
}

QJsonObject JsonOf(const WebAnswer& answer)
{
    return QJsonDocument::fromJson(answer.body).object();
}

QByteArray ETagOf(const WebAnswer& answer)
{
    const qsizetype at = answer.extraHeaders.indexOf("ETag: ");
    return answer.extraHeaders.mid(at + 6, answer.extraHeaders.indexOf("\r\n", at) - at - 6);
}

} // namespace

class TestStatusPage : public QObject
{
    Q_OBJECT

private slots:
    // A URL is hostile input: markup, quotes and a line break show as text everywhere, the password nowhere,
    // and searching for the password finds nothing.
    void HostileUrlIsText()
    {
        const QString url = u"http://ops:s3cret@evil.test/<script>alert(1)</script>?a=\"b'c\nd&e%1%20"_s;
        const QString shown = u"http://ops:***@evil.test/<script>alert(1)</script>?a=\"b'c\nd&e%1%20"_s;
        SiteBoard board;
        board.SetSites({ url });
        board.RecordCheck(Check(url, false, kNow));
        StatusPage page(&board, [] { return kNow; });
        const QByteArray id = SiteBoard::IdFor(url);

        for (const QByteArray& target : { "/"_ba, "/sites?q=script"_ba, "/site/" + id }) {
            const WebAnswer answer = Get(page, target);
            QCOMPARE(answer.status, 200);
            QVERIFY2(!answer.body.contains("<script>alert"), target);
            QVERIFY2(answer.body.contains("&lt;script&gt;alert(1)&lt;/script&gt;?a=&quot;b'c\nd&amp;e%1%20"), target);
            QVERIFY2(!answer.body.contains("s3cret"), target);
            QVERIFY(answer.extraHeaders.contains("Content-Security-Policy: default-src 'none'; script-src 'self'"));
        }
        for (const QByteArray& target : { "/api/sites?q=evil"_ba, "/api/status"_ba, "/api/sites/" + id }) {
            const WebAnswer answer = Get(page, target);
            QVERIFY2(!answer.body.contains("s3cret"), target);
            const QJsonObject o = JsonOf(answer);
            const QJsonObject site = o[u"sites"_s].isArray() ? o[u"sites"_s].toArray().first().toObject()
                : o.contains(u"abnormalSites"_s)             ? o[u"abnormalSites"_s].toArray().first().toObject()
                                                             : o;
            QCOMPARE(site[u"url"_s].toString(), shown);
            QCOMPARE(site[u"id"_s].toString(), QString::fromLatin1(id));
        }
        QCOMPARE(JsonOf(Get(page, "/api/sites?q=s3cret"))[u"total"_s].toInt(), 0);
    }

    // Paging, the state filter and the search, through the list page and the API alike.
    void PagingFilterAndSearch()
    {
        QStringList urls;
        for (int i = 0; i < 450; ++i)
            urls << u"https://Site-%1.test/"_s.arg(i);
        urls << urls.first(); // a second row of the same URL shares its entry
        SiteBoard board;
        board.SetSites(urls);
        for (int i = 0; i < 450; ++i)
            board.RecordCheck(Check(urls[i], i % 3 != 0, kNow + i));
        StatusPage page(&board, [] { return kNow; });

        auto list = [&](const QByteArray& query) { return JsonOf(Get(page, "/api/sites?" + query)); };
        QJsonObject all = list("page=3");
        QCOMPARE(all[u"total"_s].toInt(), 450);
        QCOMPARE(all[u"pages"_s].toInt(), 3);
        QCOMPARE(all[u"sites"_s].toArray().size(), 50);
        QCOMPARE(all[u"sites"_s].toArray().first()[u"url"_s].toString(), u"https://Site-400.test/"_s);
        QCOMPARE(list("page=99")[u"page"_s].toInt(), 3);
        QCOMPARE(list("page=-5")[u"page"_s].toInt(), 1);

        const QJsonObject abnormal = list("state=abnormal&page=2");
        QCOMPARE(abnormal[u"total"_s].toInt(), 150);
        QCOMPARE(abnormal[u"page"_s].toInt(), 1);
        QCOMPARE(abnormal[u"sites"_s].toArray()[1][u"url"_s].toString(), u"https://Site-3.test/"_s);
        // Any letter case; a form's '+' is a space, which trims away.
        QCOMPARE(list("q=site-44+")[u"total"_s].toInt(), 11); // 44, 440..449
        QCOMPARE(list("q=SITE-44&state=normal")[u"total"_s].toInt(), 8);
        QCOMPARE(list("q=%E4%B8%8D")[u"total"_s].toInt(), 0);
        QCOMPARE(list("state=bogus")[u"total"_s].toInt(), 450);

        const WebAnswer html = Get(page, "/sites?state=abnormal&q=site-4&page=1");
        QCOMPARE(html.body.count("<tr class=\"abnormal\">"), 19); // 42, 45, 48, 402, 405 … 447
        QVERIFY(html.body.contains("<option value=\"abnormal\" selected>"));
        QVERIFY(html.body.contains("value=\"site-4\""));

        QCOMPARE(Get(page, "/site/0123456789abcdef").status, 404);
        QCOMPARE(Get(page, "/api/sites/nothex").status, 404);
        QCOMPARE(Get(page, "/assets/none.js").status, 404);
        QVERIFY(Get(page, "/assets/status.js").body.contains("textContent"));
    }

    // The update: unchanged = 304, a normal site staying normal changes nothing on top, anything shown does;
    // the longest abnormal come first and the list is capped with the count of the rest.
    void UpdateAndAbnormalOrder()
    {
        QStringList urls;
        for (int i = 0; i < StatusPage::kAbnormalShown + 5; ++i)
            urls << u"http://a%1.test/"_s.arg(i) + QString(900, u'x'); // too long for 200 of them on the page
        urls << u"http://fine.test/"_s;
        SiteBoard board;
        board.SetSites(urls);
        for (int i = 0; i < StatusPage::kAbnormalShown + 5; ++i)
            board.RecordCheck(Check(urls[i], false, kNow - i * 1000, 503));
        board.RecordCheck(Check(u"http://fine.test/"_s, true, kNow));
        StatusPage page(&board, [] { return kNow; });

        const WebAnswer first = Get(page, "/api/status");
        const QByteArray etag = ETagOf(first);
        QVERIFY(!etag.isEmpty());
        QCOMPARE(Get(page, "/api/status", etag).status, 304);
        board.RecordCheck(Check(u"http://fine.test/"_s, true, kNow + 1));
        QCOMPARE(Get(page, "/api/status", etag).status, 304);
        board.RecordCheck(Check(urls[0], false, kNow + 2, 500));
        QCOMPARE(Get(page, "/api/status", etag).status, 200);

        const QJsonObject status = JsonOf(first);
        QCOMPARE(status[u"abnormal"_s].toInt(), StatusPage::kAbnormalShown + 5);
        QCOMPARE(status[u"abnormalMore"_s].toInt(), 5);
        const QJsonArray shown = status[u"abnormalSites"_s].toArray();
        QCOMPARE(shown.size(), StatusPage::kAbnormalShown);
        QCOMPARE(shown.first()[u"url"_s].toString(), urls[StatusPage::kAbnormalShown + 4]);
        const WebAnswer index = Get(page, "/");
        QVERIFY(index.body.size() < 200 * 1024);
        const int rows = int(index.body.count("<tr><td data-label"));
        QVERIFY(rows > 150 && rows < StatusPage::kAbnormalShown);
        QVERIFY(index.body.contains("等 <span id=\"abnormal-rest\">" + QByteArray::number(205 - rows) + "</span> 个"));

        // Back to normal: out of the list at once, and the streak starts anew.
        board.RecordCheck(Check(urls[1], true, kNow + 3));
        board.RecordCheck(Check(urls[1], false, kNow + 4));
        QCOMPARE(
            JsonOf(Get(page, "/api/sites/" + SiteBoard::IdFor(urls[1])))[u"abnormalSinceMs"_s].toInteger(), kNow + 4);
        QCOMPARE(JsonOf(Get(page, "/api/sites/" + SiteBoard::IdFor(urls[1])))[u"recentChecks"_s].toArray().size(), 3);
        QCOMPARE(board.AbnormalOrder().back(), board.Find(SiteBoard::IdFor(urls[1])));

        // A list read again: sites that stay keep their state and checks, removed ones are gone.
        board.ReplaceSites({ u"http://new.test/"_s, urls[1], u"http://fine.test/"_s });
        QCOMPARE(board.Count(), 3);
        QCOMPARE(board.AbnormalCount(), 1);
        QCOMPARE(board.UncheckedCount(), 1);
        QCOMPARE(board.Find(SiteBoard::IdFor(urls[0])), -1);
        QCOMPARE(board.At(1).abnormalSinceMs, kNow + 4);
        QCOMPARE(board.RecentChecks(1).size(), 3);
    }

    // The uptime bar and the chart come from a real history file.
    void HistoryBarAndChart()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"h.sqlite"_s);
        const qint64 hour = 3600LL * 1000;
        const qint64 now = kNow / hour * hour + 30 * 60 * 1000;
        {
            HistoryStore store(path);
            store.Start();
            QVector<HistorySample> samples;
            for (int h = 0; h < 3; ++h) {
                samples.append({ u"http://down.test/"_s, now - h * hour, h != 0, h != 0 ? 200 : 0, 100 * (h + 1), 0 });
                samples.append({ u"http://down.test/"_s, now - h * hour + 1, h == 2, 200, 100, 0 });
            }
            store.Record(samples);
            store.Flush();
        }
        SiteBoard board;
        board.SetSites({ u"http://down.test/"_s });
        board.RecordCheck(Check(u"http://down.test/"_s, false, now));
        StatusPage page(&board, [&] { return now; });
        page.SetHistoryPath(path);

        const QJsonObject status = JsonOf(Get(page, "/api/status"));
        QCOMPARE(status[u"abnormalSites"_s].toArray().first()[u"bar"_s].toString(), QString(21, u'-') + u"opx"_s);
        const QByteArray index = Get(page, "/").body;
        QVERIFY(index.contains("<path class=\"bo\" d=\"M21 0h1v4h-1z\"/>"));
        QVERIFY(index.contains("<path class=\"bn\" d=\"M0 0h21v4h-21z\"/>"));
        const QByteArray site = Get(page, "/site/" + SiteBoard::IdFor(u"http://down.test/"_s)).body;
        QCOMPARE(site.count("<rect class=\"mean\""), 2);
        QCOMPARE(site.count("<rect class=\"failed\""), 2);
        QVERIFY(site.contains("24 小时 50.00%"));
    }
};

QTEST_GUILESS_MAIN(TestStatusPage)
#include "tst_status_page.moc"

// quenlo-bench-cloud: the cost of the cloud data's own checks against the plain work they wrap.
//
//   quenlo-bench-cloud [--runs N] [--only photo|usage]
//
// Photo: normalising a 4000 × 3000 JPEG and an 8000 × 2000 PNG (decode, turn, cut, scale, lay
// over white, encode) against decoding the same file alone, in time and in peak memory (the
// process's resident high-water mark, read after each step; the decode runs first).
// Usage: the 4 MiB listing of 128 usage documents (eight pages as the fake document database
// serves them) checked and merged by the store, against a plain JSON parse of the same pages.
#include "cloud/usage_stats.h"
#include "core/json.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_document_service.h"
#include "profile_photo_export.h"
#include "support/fake_clock.h"
#include "support/run_task.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace quenlo;

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

template <typename F>
double best(int runs, F&& f)
{
    double fastest = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        fastest = std::min(fastest, seconds(std::chrono::steady_clock::now() - start));
    }
    return fastest;
}

// Peak resident memory of the process so far (kB), from /proc.
long peakKb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmHWM:" && status >> value)
            return value;
        status.ignore(1 << 12, '\n');
    }
    return -1;
}

// A photograph-like picture: smooth gradients, with noise for the JPEG so it is not trivially small
// (the PNG stays without: noise would take it past the 12 MiB input limit).
QImage picture(int width, int height, int noise)
{
    QImage image(width, height, QImage::Format_RGB32);
    std::mt19937 random(3);
    for (int y = 0; y < height; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            const int n = noise > 0 ? int(random() % unsigned(noise)) : 0;
            line[x] = qRgb((x * 255 / width + n) & 255, (y * 255 / height + n) & 255, ((x + y) / 16 + n) & 255);
        }
    }
    return image;
}

QByteArray encode(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // For a PNG the quality is the inverse of the compression: leave the writer's default there.
    if (QByteArray(format) == "jpeg")
        writer.setQuality(90);
    writer.write(image);
    return bytes;
}

void photoBench(const char* label, const QByteArray& file, int runs, long decodedKb)
{
    std::vector<std::uint8_t> out(80'000);
    const double decode = best(runs, [&] {
        QImage image = QImage::fromData(file);
        if (image.isNull())
            std::fprintf(stderr, "decode failed\n");
    });
    const long afterDecode = peakKb();
    std::int32_t code = -1;
    std::uint32_t written = 0;
    const double normalise = best(runs, [&] {
        code = qnl_profile_normalize(reinterpret_cast<const std::uint8_t*>(file.constData()), std::uint32_t(file.size()),
                                     out.data(), std::uint32_t(out.size()), &written);
    });
    const long afterNormalise = peakKb();
    std::printf("%-22s file %7.1f KiB  decode %7.1f ms  normalise %7.1f ms  ratio %.2f  (code %d, %u bytes)\n", label,
                file.size() / 1024.0, decode * 1e3, normalise * 1e3, normalise / decode, code, written);
    std::printf("%-22s peak resident %ld MiB after decoding, %ld MiB after normalising; decoded picture %ld MiB\n", "",
                afterDecode / 1024, afterNormalise / 1024, decodedKb / 1024);
}

// Transports as free coroutines: a coroutine lambda's captures die with the lambda object, which
// the store does not keep while the exchange runs.
QCoro::Task<cloud::CloudReply> recorded(cloud::CloudTransport http, std::vector<std::string>* pages,
                                        cloud::CloudRequest request)
{
    auto sending = http(std::move(request));
    cloud::CloudReply reply = co_await std::move(sending);
    pages->push_back(reply.body ? reply.body->dump() : std::string());
    co_return reply;
}

QCoro::Task<cloud::CloudReply> replayed(const std::vector<std::string>* pages, std::size_t* next)
{
    cloud::CloudReply reply;
    reply.status = 200;
    reply.body = parseJsonStrict((*pages)[(*next)++ % pages->size()], kDocumentJsonLimits);
    co_return reply;
}

void usageBench(int runs)
{
    test::FakeClock clock;
    test::FakeAccountService accounts;
    test::FakeDocumentService docs(accounts);
    const std::string uid = accounts.addAccount("bench@example.com", "correct horse battery");
    const std::string token = accounts.issueIdToken(uid);
    const std::string epoch(48, 'a');
    // 128 phones, each with 400 days of counts: about 32 KiB of payload each, 4 MiB in all.
    for (int device = 0; device < 128; ++device) {
        Json record{{"v", 3}, {"enabled", true}, {"mouse", 0}, {"keyboard", 0}, {"mouseMs", 0}, {"keyboardMs", 0},
                    {"gamepadMs", 0}};
        record["days"] = Json::object();
        std::int64_t total = 0;
        for (int d = 0; d < 400; ++d) {
            const std::int64_t n = 1000 + device * 7 + d;
            total += n;
            record["days"][cloud::UsageStats::dayKey({2024 + d / 336, d / 28 % 12 + 1, d % 28 + 1})] =
                Json{{"mouse", n}, {"keyboard", n}, {"mouseMs", n}, {"keyboardMs", n}, {"gamepadMs", n}};
        }
        for (const char* key : {"mouse", "keyboard", "mouseMs", "keyboardMs", "gamepadMs"})
            record[key] = total;
        char id[65];
        std::snprintf(id, sizeof id, "%064x", device + 1);
        docs.put(test::FakeDocumentService::accountPath(uid, std::string("usage/") + id),
                 test::FakeDocumentService::fields(dumpJson(record), epoch));
    }
    const auth::AccountSession session(uid, "bench@example.com", token, true, std::nullopt, {"password"});
    cloud::AccountProvider provider = [session]() -> QCoro::Task<auth::AccountSession> {
        auth::AccountSession copy = session;
        co_return copy;
    };

    // Record the pages once over HTTP, then replay them from memory.
    std::vector<std::string> pages;
    {
        cloud::FirestoreStore store(docs.settings(), provider, uid, clock);
        cloud::CloudTransport http = cloud::FirestoreStore::httpTransport(clock);
        store.setTransport([http, &pages](cloud::CloudRequest request) { return recorded(http, &pages, std::move(request)); });
        auto [stats, devices] = test::runTask(cloud::aggregateCloudUsage(store, epoch));
        std::printf("usage listing: %zu pages, %.2f MiB, %d devices merged, %lld mouse events\n", pages.size(),
                    [&] {
                        std::size_t n = 0;
                        for (const auto& p : pages)
                            n += p.size();
                        return n / 1048576.0;
                    }(),
                    devices, static_cast<long long>(stats.mouse));
    }
    const double plain = best(runs, [&] {
        for (const auto& page : pages) {
            volatile auto size = nlohmann::json::parse(page).size();
            (void)size;
        }
    });
    cloud::FirestoreStore store(docs.settings(), provider, uid, clock);
    std::size_t next = 0;
    store.setTransport([&pages, &next](cloud::CloudRequest) { return replayed(&pages, &next); });
    const double merged = best(runs, [&] {
        next = 0;
        (void)test::runTask(cloud::aggregateCloudUsage(store, epoch));
    });
    std::printf("usage: plain parse %7.1f ms  strict parse + check + merge %7.1f ms  ratio %.2f\n", plain * 1e3,
                merged * 1e3, merged / plain);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int runs = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--only")
            only = argv[i + 1];
    }

    if (only.empty() || only == "photo") {
        const QByteArray jpeg = encode(picture(4000, 3000, 24), "jpeg");
        const QByteArray png = encode(picture(8000, 2000, 0), "png");
        photoBench("JPEG 4000x3000", jpeg, runs, 4000L * 3000 * 4 / 1024);
        photoBench("PNG 8000x2000", png, runs, 8000L * 2000 * 4 / 1024);
    }
    if (only.empty() || only == "usage")
        usageBench(runs);
    return 0;
}

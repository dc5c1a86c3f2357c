// Runs the Windows volume queries against drives that run_wine_test.sh maps
// to real Linux volumes. Plain C++ without Qt, so it can be cross-built with
// mingw-w64 and run under Wine.
//
// Usage: tst_volumeapi_win.exe LABEL TOTAL FREE_FOR_CALLER
// where the numbers come from statvfs of the volume that M: maps to. Wine 8
// reports the user's free bytes (f_bavail) for the caller's and for the
// volume's free count alike, so here the two cannot be told apart.
//
// Drives: M: is the root of a loop-mounted ext4 volume, P: a plain directory
// on it, N: a link to a path that does not exist, Q: not mapped at all.

#include "volumeapi_win_p.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <string>

namespace {

int passed = 0;
int failed = 0;

std::string Printable(const std::wstring &text)
{
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
            out += escape;
        }
    }
    return out;
}

enum class Outcome { Fails, Succeeds, Either };

struct Expected {
    Outcome labelQuery;
    std::wstring label;
    bool spaceOk;
    unsigned long long total;
    unsigned long long freeForCaller;
    bool readOnly = false;
};

void Check(const char *row, const std::wstring &path, const Expected &expected)
{
    std::wstring label = L"untouched";
    Win32SpaceInfo space;
    space.totalBytes = space.freeBytesForCaller = 1;
    const bool labelOk = QueryWin32VolumeLabel(path, label);
    const bool spaceOk = QueryWin32SpaceInfo(path, space);

    std::string problems;
    if (expected.labelQuery != Outcome::Either && labelOk != (expected.labelQuery == Outcome::Succeeds))
        problems += std::string(" label query ") + (labelOk ? "succeeded" : "failed") + ";";
    if (label != expected.label)
        problems += " label \"" + Printable(label) + "\" instead of \"" + Printable(expected.label) + "\";";
    if (spaceOk != expected.spaceOk)
        problems += std::string(" space query ") + (spaceOk ? "succeeded" : "failed") + ";";
    if (space.readOnly != expected.readOnly)
        problems += std::string(" read-only ") + (space.readOnly ? "yes" : "no") + ";";
    if (space.totalBytes != expected.total || space.freeBytesForCaller != expected.freeForCaller)
        problems += " total " + std::to_string(space.totalBytes) + " free " + std::to_string(space.freeBytesForCaller)
            + " instead of " + std::to_string(expected.total) + " and " + std::to_string(expected.freeForCaller) + ";";

    if (problems.empty()) {
        ++passed;
        std::printf("PASS: %s\n", row);
    } else {
        ++failed;
        std::printf("FAIL: %s (%s):%s\n", row, Printable(path).c_str(), problems.c_str());
    }
}

// The space-info map holds signed counts: what does not fit stays at the top.
void CheckClamp()
{
    struct Row {
        const char *name;
        std::uint64_t bytes;
        long long expected;
    };
    constexpr long long most = std::numeric_limits<long long>::max();
    const Row rows[] = {
        {"clamp: 0 bytes", 0, 0},
        {"clamp: a 4 TB drive", 4000000000000ull, 4000000000000ll},
        {"clamp: 2^63 - 1 stays", std::uint64_t(most), most},
        {"clamp: 2^63 becomes 2^63 - 1", std::uint64_t(most) + 1, most},
        {"clamp: 2^64 - 1 becomes 2^63 - 1, not -1", std::numeric_limits<std::uint64_t>::max(), most},
    };
    for (const Row &row : rows) {
        const long long got = ClampedByteCount(row.bytes);
        if (got == row.expected) {
            ++passed;
            std::printf("PASS: %s\n", row.name);
        } else {
            ++failed;
            std::printf("FAIL: %s: %lld instead of %lld\n", row.name, got, row.expected);
        }
    }
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 6) {
        std::printf("usage: tst_volumeapi_win.exe LABEL TOTAL FREE_FOR_CALLER READ_ONLY_TOTAL READ_ONLY_FREE\n");
        return 2;
    }
    const std::wstring label = argv[1];
    const unsigned long long total = std::wcstoull(argv[2], nullptr, 10);
    const unsigned long long freeForCaller = std::wcstoull(argv[3], nullptr, 10);
    const unsigned long long readOnlyTotal = std::wcstoull(argv[4], nullptr, 10);
    const unsigned long long readOnlyFree = std::wcstoull(argv[5], nullptr, 10);

    const Expected volume{Outcome::Succeeds, label, true, total, freeForCaller};
    const Expected belowRoot{Outcome::Fails, L"", true, total, freeForCaller};

    Check("mounted volume: label and space of its root", L"M:\\", volume);
    Check("directory below a root: space of its volume, no label", L"M:\\sub\\", belowRoot);
    Check("directory below a root without its backslash", L"M:\\sub", belowRoot);
    // A drive whose root is a plain directory has a root all the same; it
    // has no label file, so its label is empty.
    Check("plain directory as a drive", L"P:\\", Expected{Outcome::Succeeds, L"", true, total, freeForCaller});
    Check("missing directory below a root", L"M:\\missing\\", Expected{Outcome::Fails, L"", false, 0, 0});
    // Wine's mount manager answers the label query of a drive whose link
    // leads nowhere from its own records (success, no label) where Windows
    // reports the drive not ready; the label is empty either way.
    Check("drive mapped to nothing", L"N:\\", Expected{Outcome::Either, L"", false, 0, 0});
    Check("drive letter not mapped", L"Q:\\", Expected{Outcome::Fails, L"", false, 0, 0});
    // An optical drive: nothing on it can be freed.
    Check("optical drive", L"O:\\", Expected{Outcome::Succeeds, L"Nur lesen", true, readOnlyTotal, readOnlyFree, true});

    CheckClamp();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

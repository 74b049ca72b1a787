// The statistics file: its 24-byte host-order record, its mode, its state
// over the daemon's life, and the refused long name.
#include <bit>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child_run.hpp"
#include "engine/mstats.hpp"
#include "quiet_logger.hpp"
#include "scratch.hpp"

TEST(Mstats, RecordLayoutStateAndRemoval)
{
    scratch_dir dir;
    const std::string file = dir.file("ms");
    child_result res = run_in_child([&] {
        quiet_logger(1);
        mstats_open(file.c_str());
        mstats_open(file.c_str()); // a second call keeps the first mapping
        mmap_stats_record->link_read_bytes = 0x0102030405060708ULL;
        mmap_stats_record->n_clients = 3;
        const std::string bytes = read_file(file);
        struct stat st{};
        stat(file.c_str(), &st);
        printf("R:%zu %o ", bytes.size(), st.st_mode & 0777);
        // The first byte of the read count: the low one on a little-endian
        // host, the high one on the big-endian target.
        const unsigned char first = static_cast<unsigned char>(bytes[0]);
        printf("%d ", first == (std::endian::native == std::endian::little ? 0x08 : 0x01));
        int32_t clients = 0, state = 0;
        memcpy(&clients, bytes.data() + 16, 4);
        memcpy(&state, bytes.data() + 20, 4);
        printf("%d %d ", clients, state);
        mstats_close();
        printf("%d\n", access(file.c_str(), F_OK) == 0);
    });
    EXPECT_EQ(res.exit_status, 0) << res.err;
    EXPECT_NE(res.out.find("memstats data will be written to " + file), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("R:24 600 1 3 1 0\n"), std::string::npos) << res.out;
}

TEST(Mstats, LongNameAndUnopenableFileAreFatal)
{
    const std::string cases[][2] = {
        {std::string(128, 'm'), "mstats_open: filename too long"},
        {"/nonexistent/dir/ms", "mstats_open: cannot open: /nonexistent/dir/ms"},
    };
    for (const auto &t : cases)
    {
        child_result res = run_in_child([&] {
            quiet_logger(1);
            mstats_open(t[0].c_str());
        });
        EXPECT_EQ(res.exit_status, 1) << t[1];
        EXPECT_NE((res.out + res.err).find(t[1]), std::string::npos) << res.out << res.err;
    }
}

// Frame geometry: head-room alignment, finalising, the dynamic MTU, print.
#include <gtest/gtest.h>

#include "channel/mtu.hpp"
#include "child_run.hpp"
#include "foundation/error.hpp"

namespace {

TEST(Frame, HeadroomAlignment)
{
    frame f{};
    f.extra_frame = 41;
    // 41 is rounded up to the next multiple of 4, while the 40 tried at the end already is one and
    // stays.
    EXPECT_EQ(frame_headroom(&f, 0), 44);
    f.align_flags = ALIGN_DECRYPT;
    f.align_adjust = 3;
    // The adjustment counts only when the mask passed shares a flag with align_flags: 41 + 3 = 44
    // is then a multiple of 4, so no padding is added. ALIGN_FRAGMENT is not set in this frame and
    // gets the plain 44.
    EXPECT_EQ(frame_headroom(&f, ALIGN_DECRYPT), 41);
    EXPECT_EQ(frame_headroom(&f, ALIGN_FRAGMENT), 44);
    f.extra_frame = 40;
    EXPECT_EQ(frame_headroom(&f, 0), 40);
}

TEST(Frame, FinalizeAndDynamicMtu)
{
    error_reset();
    frame f{};
    f.extra_frame = 41;
    frame_finalize(&f, false, 0, true, 1500);
    EXPECT_EQ(f.link_mtu, 1541);
    EXPECT_EQ(f.link_mtu_dynamic, 1541);
    EXPECT_EQ(f.extra_buffer, 4);
    EXPECT_EQ(TUN_MTU_SIZE(&f), 1500);
    EXPECT_EQ(BUF_SIZE(&f), 1500 + 2 * (41 + 4));

    // A tun size of 0 is raised to the minimum of 100, and MTU_DYNAMIC_TUN adds the 41 bytes of
    // extra_frame.
    frame_set_mtu_dynamic(&f, 0, MTU_DYNAMIC_TUN);
    EXPECT_EQ(f.link_mtu_dynamic, 41 + 100);
    frame_set_mtu_dynamic(&f, 1400, MTU_DYNAMIC_LOWER_ONLY);
    EXPECT_EQ(f.link_mtu_dynamic, 141); // larger: unchanged
    frame_set_mtu_dynamic(&f, 9000, 0);
    EXPECT_EQ(f.link_mtu_dynamic, 1541); // capped at the link MTU
    // The call before put the value back to 1541, so 1300 + 41 = 1341 is a lowering; from 141 it
    // would have been ignored.
    frame_set_mtu_dynamic(&f, 1300, MTU_DYNAMIC_LOWER_ONLY | MTU_DYNAMIC_TUN);
    EXPECT_EQ(f.link_mtu_dynamic, 1341);

    frame g{};
    frame_finalize(&g, true, 1500, false, 0);
    EXPECT_EQ(g.link_mtu, 1500);

    frame frag{};
    frag.extra_frame = 50;
    frame comp{};
    comp.extra_frame = 1;
    // The one byte of comp moves from extra_frame to extra_tun, so the two still add up to 50.
    frame_subtract_extra(&frag, &comp);
    EXPECT_EQ(frag.extra_frame, 49);
    EXPECT_EQ(frag.extra_tun, 1);
}

TEST(Frame, PrintAndTooSmall)
{
    child_result res = run_in_child([] {
        error_reset();
        set_suppress_timestamps(true);
        frame f{1544, 1450, 44, 12, 0, 3, 0, 0};
        frame_print(&f, MC_INFO, "Data Channel MTU parms");
        f.align_flags = ALIGN_DECRYPT;
        frame_print(&f, MC_INFO, nullptr);
        f.align_adjust = 2;
        frame_print(&f, MC_INFO, "x");
        frame small{};
        small.extra_frame = 44;
        // 99 + 44 = 143 is the L value printed; D and EB are still 0 because the size check stops
        // before they are set. The call ends the process, so it has to come last.
        frame_finalize(&small, false, 0, true, 99);
    });
    EXPECT_EQ(res.exit_status, 1);
    EXPECT_EQ(res.out, "Data Channel MTU parms [ L:1544 D:1450 EF:44 EB:12 ET:0 EL:3 ]\n"
                       "[ L:1544 D:1450 EF:44 EB:12 ET:0 EL:3 ]\n"
                       "x [ L:1544 D:1450 EF:44 EB:12 ET:0 EL:3 AF:1/2 ]\n"
                       "TUN MTU value (99) must be at least 100\n"
                       "MTU is too small [ L:143 D:0 EF:44 EB:0 ET:0 EL:0 ]\n"
                       "Exiting due to fatal error\n");
}

TEST(Frame, MtuDiscoverNames)
{
    EXPECT_EQ(translate_mtu_discover_type_name("yes"), 2);
    EXPECT_EQ(translate_mtu_discover_type_name("maybe"), 1);
    EXPECT_EQ(translate_mtu_discover_type_name("no"), 0);
    child_result res = run_in_child([] {
        error_reset();
        set_suppress_timestamps(true);
        translate_mtu_discover_type_name("bogus");
    });
    EXPECT_EQ(res.out, "invalid --mtu-disc type: 'bogus' -- valid types are 'yes', 'maybe', or 'no'\n"
                       "Exiting due to fatal error\n");
}

} // namespace

// The management interface's line input and command dispatch on arbitrary
// client bytes: a fresh session per input over a socket pair, the bytes fed
// in the pieces the first byte chooses, the replies drained as they come.
// Its high bit puts a stand-in server behind the interface, so that the
// server's commands and their blocks reach callbacks.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config/options.hpp"
#include "daemon_support.hpp"
#include "engine/manage.hpp"
#include "engine/sig.hpp"
#include "foundation/buffer.hpp"
#include "foundation/error.hpp"
#include "foundation/status.hpp"
#include "fuzz_support.hpp"

namespace {

std::string socket_dir;
const virtual_output *management_tap;

void remove_socket_dir()
{
    unlink((socket_dir + "/m.sock").c_str());
    rmdir(socket_dir.c_str());
}

struct management *interface()
{
    static struct management *man = [] {
        char tmpl[] = "/tmp/qv-fuzz-manage-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        socket_dir = tmpl;
        atexit(remove_socket_dir);
        struct management *m = management_init();
        management_tap = x_msg_virtual_output;
        const std::string path = socket_dir + "/m.sock";
        management_open(m, path.c_str(), 0, nullptr, nullptr, nullptr, 20, 20, 20, nullptr, 0, MANAGEMENT_UNIX);
        return m;
    }();
    return man;
}

// Callbacks that take what they are given, as a server's would.
management_callback stand_in_server()
{
    management_callback cb{};
    cb.flags = MCF_SERVER;
    cb.status = [](void *, int version, status_output *so) { status_printf(so, "status %d", version); };
    cb.kill_by_cn = [](void *, const char *cn) { return static_cast<int>(strlen(cn) % 3); };
    cb.kill_by_addr = [](void *, in_addr_t addr, int port) { return static_cast<int>((addr ^ port) % 3); };
    cb.n_clients = [](void *) { return 1; };
    cb.kill_by_cid = [](void *, unsigned long cid, const char *) { return cid % 2 == 0; };
    cb.client_auth = [](void *, unsigned long, unsigned int kid, bool, const char *, const char *,
                        buffer_list *lines) {
        buffer_list_free(lines);
        return kid % 2 == 0;
    };
    cb.client_pf = [](void *, unsigned long cid, buffer_list *lines) {
        buffer_list_free(lines);
        return cid % 2 == 0;
    };
    cb.proxy_cmd = [](void *, const char **p) { return p[2] != nullptr; };
    cb.remote_cmd = [](void *, const char **p) { return p[1][0] == 'A'; };
    return cb;
}

void drain(int sd)
{
    char buf[4096];
    while (recv(sd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
    {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    fuzz::daemon_reset();
    struct management *man = interface();
    x_msg_virtual_output = management_tap;
    siginfo_static = signal_info{};
    management_set_state(man, MANAGEMENT_STATE_CONNECTING, "fuzz", 0, 0);
    management_echo(man, "fuzz echo", false);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        abort();
    const management_callback server = stand_in_server();
    const bool served = data[0] & 0x80;
    if (served)
        management_set_callback(man, &server);
    management_adopt_client(man, sv[0]);
    const size_t piece = 1 + (data[0] & 0x7f) % 64;
    for (size_t at = 1; at < size; at += piece)
    {
        management_process_input(man, data + at, static_cast<int>(std::min(piece, size - at)));
        drain(sv[1]);
        msg(MC_INFO, "between pieces");
    }
    close(sv[1]);
    for (int i = 0; i < 4; ++i)
        management_io(man);
    if (served)
        management_clear_callback(man);
    siginfo_static = signal_info{};
    return 0;
}

// A client's peer-info text as the controller sees it when the client waits
// for its decision: whatever the client sent, every line passed on is a
// printable "name=value" of at most 255 characters taken from that text,
// with a name of letters, digits and '_'.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "channel/ssl.hpp"
#include "daemon_support.hpp"
#include "engine/manage.hpp"
#include "foundation/error.hpp"
#include "fuzz_support.hpp"

namespace {

std::string peer_info;
std::vector<std::string> shown;

void record(void *, unsigned int flags, const char *text)
{
    if (flags == MC_CLIENT)
        shown.emplace_back(text);
}

const virtual_output recorder{nullptr, 0, record};

struct management *interface()
{
    static struct management *man = [] {
        struct management *m = management_init();
        management_callback cb{};
        cb.flags = MCF_SERVER;
        cb.get_peer_info = [](void *, unsigned long) { return peer_info.data(); };
        management_set_callback(m, &cb);
        return m;
    }();
    return man;
}

bool passable(const std::string &line)
{
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq <= 3 || line.size() > 255 || (line.compare(0, 3, "IV_") && line.compare(0, 3, "UV_")))
        return false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        const auto ch = static_cast<unsigned char>(line[i]);
        if (!isprint(ch) || (i < eq && !isalnum(ch) && ch != '_'))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::daemon_reset();
    peer_info.assign(reinterpret_cast<const char *>(data), size);
    peer_info = peer_info.c_str(); // the text ends at its first NUL, as received
    shown.clear();
    struct management *man = interface(); // its first build taps the logger
    x_msg_virtual_output = &recorder;
    man_def_auth_context mdac{};
    mdac.cid = 7;
    management_interface.notify_client_needing_auth(man, 3, &mdac, nullptr);
    fuzz::daemon_reset();

    FUZZ_CHECK(shown.size() >= 2 && shown.front() == ">CLIENT:CONNECT,7,3" && shown.back() == ">CLIENT:ENV,END");
    const std::string prefix = ">CLIENT:ENV,";
    for (size_t i = 1; i + 1 < shown.size(); ++i)
    {
        FUZZ_CHECK(shown[i].compare(0, prefix.size(), prefix) == 0);
        const std::string line = shown[i].substr(prefix.size());
        FUZZ_CHECK(passable(line) && peer_info.find(line) != std::string::npos);
    }
    return 0;
}

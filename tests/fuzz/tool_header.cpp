// The tool's response-header callback fed arbitrary header lines, as libcurl
// hands them over (not terminated, one line per call), for an HTTP, a FILE
// and a scheme-less transfer, with every header consumer switched on or off.
// Input: a flags byte, a scheme byte, then the lines (each ends at '\n').
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "tool_cb_hdr.hpp"
#include "tool_cfgable.hpp"
#include "tool_operate.hpp"
#include "tool_support.hpp"

namespace {

std::string scratch; // Content-Disposition files land here and are removed

CURL *connected(const std::string &url)
{
    CURL *e = curl_easy_init();
    if (!e || curl_easy_setopt(e, CURLOPT_URL, url.c_str()) || curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L) ||
        curl_easy_perform(e))
        abort();
    return e;
}

std::string listening_url()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) || listen(s, 4) ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len))
        abort();
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/dir/page";
}

void empty_scratch()
{
    DIR *d = opendir(scratch.c_str());
    if (!d)
        return;
    while (const dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            unlink((scratch + "/" + e->d_name).c_str());
    closedir(d);
}

void remove_scratch()
{
    empty_scratch();
    rmdir(scratch.c_str());
}

// Made on first use, kept for the process. The easy handles report a scheme
// and an effective URL without a transfer: HTTP connects only, to a socket
// here that never answers.
struct fixture
{
    CURL *easy[3];
    FILE *sink;

    fixture()
    {
        char dir[] = "/tmp/haul-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        scratch = dir;
        atexit(remove_scratch);
        sink = fopen("/dev/null", "w");
        easy[0] = connected(listening_url());
        easy[1] = connected("file:///dev/null");
        easy[2] = curl_easy_init();
        if (!sink || !easy[2])
            abort();
    }
};

const fixture &setup()
{
    static const fixture f;
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    fuzz::tool_reset();
    const fixture &fx = setup();
    const uint8_t flags = data[0];
    global_config global;
    operation_config *config = config_append(&global);
    if (!config)
        return 0;
    global.styled_output = flags & 0x02;
    config->show_headers = flags & 0x04;
    config->remote_header_name = flags & 0x08;
    config->clobber_mode = (data[1] >> 2) % 3;
    config->output_dir = scratch;
    if (flags & 0x10)
        config->dump_header = std::string("headers");
    if (flags & 0x20)
        config->etag_save = std::string("etag");
    if (flags & 0x40)
        config->writeout = std::string("%{num_headers}");

    per_transfer per;
    per.config = config;
    per.to_terminal = flags & 0x01;
    per.easy = fx.easy[data[1] % 3];
    per.hdrcbdata.honor_cd_filename = config->remote_header_name;
    per.heads.stream = fx.sink;
    per.etag_save.stream = fx.sink;
    if (!(flags & 0x80))
        per.outs.stream = fx.sink; // else the body file is still to be made

    const char *p = reinterpret_cast<const char *>(data + 2);
    const char *end = reinterpret_cast<const char *>(data + size);
    while (p < end)
    {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const size_t len = nl ? static_cast<size_t>(nl + 1 - p) : static_cast<size_t>(end - p);
        std::vector<char> line(p, p + len); // exactly the line, as libcurl passes it
        if (tool_header_cb(line.data(), 1, len, &per) != len)
            break;
        p += len;
    }
    if (per.outs.fopened && per.outs.stream)
        fclose(per.outs.stream);
    if (per.outs.fopened)
        empty_scratch();
    config_free(global.last);
    return 0;
}

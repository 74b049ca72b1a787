// Prints, in hex on lines starting "packet ", the first control packets a client sends with
// tls-auth: its hard reset, then a P_CONTROL_V1 carrying 100 bytes and four
// acknowledgements; the peer's session id is 0102030405060708.
// Usage: qv_control_packet KEYFILE DIRECTION   (DIRECTION "0", "1" or "-")
#include <cstdio>
#include <cstring>

#include "../unit/channel/control_fixture.hpp"
#include "foundation/otime.hpp"

namespace {

void print_hex(const std::vector<uint8_t> &packet)
{
    printf("packet ");
    for (uint8_t b : packet)
        printf("%02x", b);
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: qv_control_packet KEYFILE DIRECTION\n");
        return 2;
    }
    error_reset();
    set_debug_level(1, 0);
    crypto_init_lib();
    prng_init(nullptr, 0);
    update_time();
    const int direction = strcmp(argv[2], "-") ? ascii2keydirection(MC_FATAL, argv[2]) : KEY_DIRECTION_BIDIRECTIONAL;
    tls_auth_key_set auth(argv[1], direction);
    {
        control_end client(control_settings{&auth});
        client.primary()->peer_session_id = session_id{{1, 2, 3, 4, 5, 6, 7, 8}};
        print_hex(client.message(P_CONTROL_HARD_RESET_CLIENT_V2, {}));
        for (uint32_t id = 1; id <= 4; ++id)
            reliable_ack_acknowledge_packet_id(client.primary()->ack_list, id);
        print_hex(client.message(P_CONTROL_V1, std::vector<uint8_t>(100, 0x5A)));
    }
    crypto_uninit_lib();
    return 0;
}

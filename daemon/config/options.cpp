#include "config/options.hpp"

#include "foundation/error.hpp"

void usage_small()
{
    msg(MC_WARN | MC_NO_TIMESTAMP, "Use --help for more information.");
    quorvel_exit(1);
}

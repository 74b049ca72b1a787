// Millisecond sleep that needs no signal handling.
#pragma once

void tool_go_sleep(long ms);

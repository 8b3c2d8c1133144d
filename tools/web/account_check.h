// Whether the web program runs as the superuser, which it refuses: it serves a network port and
// needs no right, so it runs as an ordinary account of its own.
#pragma once

namespace qweb {

// True when the process's token is the superuser's (NT AUTHORITY\SYSTEM); also true when the
// token cannot be read, so that a doubt refuses.
bool RunsAsSuperuser();

}  // namespace qweb

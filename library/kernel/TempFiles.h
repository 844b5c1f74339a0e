// Temporary files that become a run's outputs: made beside the file an output name designates
// (a symbolic link is followed to its target), renamed onto that target when finished, and
// removed when the process is ended by a signal before that. A target that is not a regular
// file (a device, a FIFO, a socket) is never replaced: the finished temporary is copied into it.
#pragma once

#include <string>

namespace qkz {

// The file an output name designates: the name itself, or, when it is a symbolic link, the
// path its chain of links ends at (which need not exist yet). A relative link is taken
// relative to the link's folder. After 40 links the name itself.
std::string outputTarget(const std::string& name);

// True when target exists and is not a regular file (a device, a FIFO, a socket, a folder):
// an output there is written into it, never renamed onto it.
bool isSpecialTarget(const std::string& target);

// Creates ".<base>.XXXXXX" beside target (O_EXCL, mode 0666 under the umask, or mode when it
// is not negative), registers it for removal on the signals above and answers its descriptor,
// or -1 with errno set. tempName receives the path. The file is registered before it exists,
// so that no signal can leave it behind. A base too long for the folder's name limit is cut,
// so that any valid target name gets a temporary. For a special target the temporary is made
// in $TMPDIR (else /tmp), since nothing is renamed onto it.
int createTemporaryBeside(const std::string& target, std::string& tempName, int mode = -1);

// Registers an existing temporary file for removal on the signals above; a slot number for
// forgetTemporary, or -1 when every slot is taken (the file is then not registered).
int rememberTemporary(const std::string& path);
// Forgets the temporary of rememberTemporary or createTemporaryBeside (by path); call it once
// the file was renamed or removed.
void forgetTemporary(const std::string& path);

// Renames tempName onto target, or for a special target copies its bytes into the target and
// removes it; forgets it either way. On failure removes it. False with errno set.
bool commitTemporary(const std::string& tempName, const std::string& target);
// Removes tempName and forgets it.
void discardTemporary(const std::string& tempName);

// Installs, once, handlers of every signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGXFSZ, the faults, ...) that remove
// every registered temporary and then end the process by the same signal (status 128 + n to
// a shell), through whatever handler was there before (a sanitizer's report stays). A signal
// the parent set to be ignored stays ignored.
void removeTemporariesOnSignals();

}  // namespace qkz

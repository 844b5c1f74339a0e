// Temporary files that become a run's outputs: made beside the file an output name designates
// (a symbolic link is followed to its target), renamed onto that target when finished, and
// removed when the process is ended by SIGINT, SIGTERM or SIGHUP before that.
#pragma once

#include <string>

namespace qkz {

// The file an output name designates: the name itself, or, when it is a symbolic link, the
// path its chain of links ends at (which need not exist yet). A relative link is taken
// relative to the link's folder. After 40 links the name itself.
std::string outputTarget(const std::string& name);

// Creates ".<base>.XXXXXX" beside target (O_EXCL, mode 0666 under the umask, or mode when it
// is not negative), registers it for removal on the signals above and answers its descriptor,
// or -1 with errno set. tempName receives the path.
int createTemporaryBeside(const std::string& target, std::string& tempName, int mode = -1);

// Registers an existing temporary file for removal on the signals above; a slot number for
// forgetTemporary, or -1 when every slot is taken (the file is then not registered).
int rememberTemporary(const std::string& path);
// Forgets the temporary of rememberTemporary or createTemporaryBeside (by path); call it once
// the file was renamed or removed.
void forgetTemporary(const std::string& path);

// Renames tempName onto target and forgets it; on failure removes it. False with errno set.
bool commitTemporary(const std::string& tempName, const std::string& target);
// Removes tempName and forgets it.
void discardTemporary(const std::string& tempName);

// Installs, once, handlers of SIGINT, SIGTERM and SIGHUP that remove every registered temporary
// and end the process by the same signal (status 128 + n to a shell).
void removeTemporariesOnSignals();

}  // namespace qkz

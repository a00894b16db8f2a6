// Whether a run folder may hold the server's endpoints: start-up and --check ask the same
// question here, so that --check never says ok to a folder start-up refuses.
#pragma once

#include <string>

namespace velmora {

// Empty when the folder may be used, else why not, naming it: it must be a folder of this user
// that others cannot write to, nor its group unless the operator gave the folder (shared by
// design with the gateway's other programs). A missing folder may be used: start-up makes it.
// A link in place of the default is refused; a given one is the operator's own.
std::string RunFolderProblem(const std::string& folder, bool given);

// Empty when the folder can be reached, else why not, naming it: what a folder that passed the
// check above and is still missing once made (a link to nothing) is refused with.
std::string RunFolderUnreachable(const std::string& folder);

}  // namespace velmora

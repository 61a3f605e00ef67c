// The users' names by view, for answers that name who did what.

#include "kit/Document.hpp"

std::map<int, std::string> Document::getViewUserNames() const
{
    std::map<int, std::string> names;
    for (const auto& [viewId, user] : sessionUserInfo)
        names.emplace(viewId, user.userName);
    return names;
}

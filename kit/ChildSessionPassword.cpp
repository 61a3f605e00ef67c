// ChildSession handler that lets a view edit a document protected by a
// password to modify, once its user gave the right password.

#include <memory>
#include <string>

#include <Poco/Exception.h>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Uri.hpp"
#include "kit/ChildSession.hpp"
#include "kit/Document.hpp"

namespace
{
/// Every reserved URI character, so the password cannot add parameters to the command. The core
/// percent-decodes the whole value after "password=" once: with '%' and blanks encoded too, any
/// password arrives as it was typed.
constexpr const char* ReservedChars = ":/?#[]@!$&'()*+,;=";

bool confirms(const std::string& answer) { return answer.find("true") != std::string::npos; }

bool hasPasswordToModify(TOKitDocument& document)
{
    return confirms(document.commandValues(".uno:HasPasswordToModify"));
}
} // namespace

bool ChildSession::editWithPassword(const StringVector& tokens)
{
    if (isReadOnly() || !getDocManager()->hasPasswordToModify())
    {
        sendTextFrameAndLogError("error: cmd=editwithpassword kind=notallowed");
        return false;
    }

    // The client sends the password percent-encoded; a value that does not
    // decode is refused before anything changes.
    std::string encoded;
    std::string password;
    try
    {
        if (Protocol::getTokenString(tokens.view(1), "password", encoded) && !encoded.empty())
            password = Uri::decode(encoded);
    }
    catch (const Poco::SyntaxException&)
    {
        password.clear();
    }
    if (tokens.size() < 2 || password.empty())
    {
        sendTextFrameAndLogError("error: cmd=editwithpassword kind=syntax");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    const std::string verify = ".uno:VerifyPasswordToModify?password=" + Uri::encode(password, ReservedChars);
    if (!confirms(document->commandValues(verify.c_str())))
    {
        sendTextFrameAndLogError("error: cmd=editwithpassword kind=wrongpassword");
        return false;
    }

    isDocPasswordToModifyEntered = true;
    document->setViewReadOnlyFlag(viewId, false);

    if (hasPasswordToModify(*document))
    {
        // The core asks for the password again when it leaves read-only mode.
        if (auto* owner = dynamic_cast<Document*>(getDocManager()))
            owner->setDocPasswordToModify(password);
        else
            Log::error("Failed to downcast DocumentManagerInterface to Document");
        document->postUnoCommand(".uno:EditDoc?Editable:bool=true", "", true);

        if (hasPasswordToModify(*document))
        {
            isDocPasswordToModifyEntered = false;
            document->setViewReadOnlyFlag(viewId, true);
            sendTextFrameAndLogError("error: cmd=editwithpassword kind=failed");
            return false;
        }
    }

    return sendTextFrame("editwithpassword: success");
}

/*
 * Checks how the session's object commands turn text lines into core calls. Two tables pair a
 * handler with a line: the accepted rows must produce a view switch followed by one core call, and
 * the rejected rows one syntax error and no core call. Every row runs on a new fixture. Further
 * tests pin down what a read-only view may do with glue points, and how the input sequence is
 * picked out of a command line independently of the handlers.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/test/SessionFixture.hpp"

namespace
{
using Handler = bool (ChildSession::*)(const StringVector&);

// Holding the handler as a member pointer lets one loop drive all the commands, since they share a
// signature.
struct AcceptedCase
{
    Handler handler;
    const char* line;
    const char* coreCall; // after "switchToView 0"
};

// Parsing is loose in places. An object id or a glue point coordinate that isn't a number becomes
// 0, as with id=abc and y=nope, and 1e2 is read as 100. For withtheshape any number but 0 means
// true. The "down" and "across" names become true and false, and their value is passed on as text,
// even when empty. Where a trailing sequence is allowed, it doesn't reach the core call. The
// cropobject id is the largest unsigned 64-bit number, so ids must not pass through a signed or
// narrower type.
const AcceptedCase Accepted[] = {
    { &ChildSession::selectObjects, "selectobjects ids=1,2", "selectObjectsById 1,2" },
    { &ChildSession::selectObjects, "selectobjects ids=", "selectObjectsById " },
    { &ChildSession::setObjectPoints, "setobjectpoints id=7 changes=[1,2]", "setObjectPointsTo 7 [1,2]" },
    { &ChildSession::setObjectPoints, "setobjectpoints id=7 changes=x sequence=4", "setObjectPointsTo 7 x" },
    { &ChildSession::setObjectPoints, "setobjectpoints id=abc changes=x", "setObjectPointsTo 0 x" },
    { &ChildSession::setObjectGluePoint, "setobjectgluepoint id=3 at=1 x=2.5 y=", "setGluePointTo 3 1 2.5 0" },
    { &ChildSession::setObjectGluePoint, "setobjectgluepoint id=3 at=-1 x=1e2 y=4 sequence=9",
      "setGluePointTo 3 -1 100 4" },
    { &ChildSession::insertObjectGluePoint, "insertobjectgluepoint id=3 x=1.5 y=nope", "insertGluePoint 3 1.5 0" },
    { &ChildSession::deleteObjectGluePoint, "deleteobjectgluepoint id=3 at=2", "removeGluePoint 3 2" },
    { &ChildSession::setObjectGluePointWayOut, "setobjectgluepointwayout id=3 at=2 way=left",
      "setGluePointWayOut 3 2 left" },
    { &ChildSession::setObjectGluePointDistance, "setobjectgluepointdistance id=3 at=2 keeps=true",
      "setGluePointDistance 3 2 true" },
    { &ChildSession::setObjectGluePointDistance, "setobjectgluepointdistance id=3 at=2 keeps=false",
      "setGluePointDistance 3 2 false" },
    { &ChildSession::setObjectGluePointFrom, "setobjectgluepointfrom id=3 at=2 down=10", "setGluePointFrom 3 2 true 10" },
    { &ChildSession::setObjectGluePointFrom, "setobjectgluepointfrom id=3 at=2 across=",
      "setGluePointFrom 3 2 false " },
    { &ChildSession::setObjectTransform, "setobjecttransform to=a as=b sequence=2", "transformObject a b" },
    { &ChildSession::setObjectControlPoint, "setobjectcontrolpoint id=5 at=1 x=10 y=20 withtheshape=2",
      "setControlPointTo 5 1 10 20 true" },
    { &ChildSession::setObjectControlPoint, "setobjectcontrolpoint id=5 at=1 x=10px y=-20 withtheshape=0",
      "setControlPointTo 5 1 10 -20 false" },
    { &ChildSession::setObjectHandle, "setobjecthandle id=5 kind=1 polygon=2 point=3 at=4 x=5 y=6",
      "setHandleTo 5 1 2 3 4 5 6 false" },
    { &ChildSession::setObjectHandle, "setobjecthandle id=5 kind=1 polygon=2 point=3 at=4 x=5 y=6 ortho=1",
      "setHandleTo 5 1 2 3 4 5 6 true" },
    { &ChildSession::setObjectHandle, "setobjecthandle id=5 kind=1 polygon=2 point=3 at=4 x=5 y=6 sequence=8",
      "setHandleTo 5 1 2 3 4 5 6 false" },
    { &ChildSession::setObjectHandle,
      "setobjecthandle id=5 kind=1 polygon=2 point=3 at=4 x=5 y=6 ortho=1 sequence=8",
      "setHandleTo 5 1 2 3 4 5 6 true" },
    { &ChildSession::cropObject, "cropobject id=18446744073709551615 x1=1 y1=2 x2=3 y2=4",
      "cropObjectTo 18446744073709551615 1 2 3 4" },
};

// The error text is written out in full for each row, so the command name in it is checked as
// well.
struct RejectedCase
{
    Handler handler;
    const char* line;
    const char* error;
};

// Token count, names and order must all match. A trailing sequence is refused by selectobjects,
// insertobjectgluepoint and deleteobjectgluepoint, though other commands take it. The glue point
// index is stricter than the object id: at=x and an empty at= are errors, while id=abc passes in
// the table above. Flags are strict too, so keeps=TRUE, withtheshape=yes and ortho=z fail, as does
// a crop edge too large for an int.
const RejectedCase Rejected[] = {
    { &ChildSession::selectObjects, "selectobjects", "error: cmd=selectobjects kind=syntax" },
    { &ChildSession::selectObjects, "selectobjects ids=1 sequence=3", "error: cmd=selectobjects kind=syntax" },
    { &ChildSession::selectObjects, "selectobjects id=1", "error: cmd=selectobjects kind=syntax" },
    { &ChildSession::setObjectPoints, "setobjectpoints id=7 changes=x extra", "error: cmd=setobjectpoints kind=syntax" },
    { &ChildSession::setObjectPoints, "setobjectpoints changes=x id=7", "error: cmd=setobjectpoints kind=syntax" },
    { &ChildSession::setObjectGluePoint, "setobjectgluepoint id=3 at=x x=1 y=2",
      "error: cmd=setobjectgluepoint kind=syntax" },
    { &ChildSession::insertObjectGluePoint, "insertobjectgluepoint id=3 x=1 y=2 sequence=1",
      "error: cmd=insertobjectgluepoint kind=syntax" },
    { &ChildSession::deleteObjectGluePoint, "deleteobjectgluepoint id=3 at=2 sequence=5",
      "error: cmd=deleteobjectgluepoint kind=syntax" },
    { &ChildSession::deleteObjectGluePoint, "deleteobjectgluepoint id=3 at=", "error: cmd=deleteobjectgluepoint kind=syntax" },
    { &ChildSession::setObjectGluePointWayOut, "setobjectgluepointwayout id=3 at=2",
      "error: cmd=setobjectgluepointwayout kind=syntax" },
    { &ChildSession::setObjectGluePointDistance, "setobjectgluepointdistance id=3 at=2 keeps=TRUE",
      "error: cmd=setobjectgluepointdistance kind=syntax" },
    { &ChildSession::setObjectGluePointFrom, "setobjectgluepointfrom id=3 at=2 up=1",
      "error: cmd=setobjectgluepointfrom kind=syntax" },
    { &ChildSession::setObjectTransform, "setobjecttransform as=b to=a", "error: cmd=setobjecttransform kind=syntax" },
    { &ChildSession::setObjectControlPoint, "setobjectcontrolpoint id=5 at=1 x=10 y=20 withtheshape=yes",
      "error: cmd=setobjectcontrolpoint kind=syntax" },
    { &ChildSession::setObjectHandle, "setobjecthandle id=5 kind=1 polygon=2 point=3 at=4 x=5 y=6 extra",
      "error: cmd=setobjecthandle kind=syntax" },
    { &ChildSession::setObjectHandle, "setobjecthandle id=5 kind=1 polygon=2 point=3 at=4 x=5 y=6 ortho=z",
      "error: cmd=setobjecthandle kind=syntax" },
    { &ChildSession::cropObject, "cropobject id=1 x1=1 y1=2 x2=3", "error: cmd=cropobject kind=syntax" },
    { &ChildSession::cropObject, "cropobject id=1 x1=1 y1=2 x2=3 y2=99999999999", "error: cmd=cropobject kind=syntax" },
};
} // namespace

TEST(ChildSessionObjectsTest, WellFormedCommandsReachTheCoreInTheSessionsView)
{
    for (const AcceptedCase& c : Accepted)
    {
        SessionFixture f("drawing.odg", "Shapes\n");
        // Matches the "switchToView 0" expected below.
        f.session->viewId = 0;
        // The inner parentheses are required, because a call binds tighter than the .* operator.
        EXPECT_TRUE(((*f.session).*c.handler)(SessionFixture::tokens(c.line))) << c.line;
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", c.coreCall }), f.calls()) << c.line;
        // Looks at the raw frames, so a successful command may not send the client a message of
        // any kind.
        EXPECT_TRUE(f.docs.frames.empty()) << c.line;
    }
}

TEST(ChildSessionObjectsTest, MalformedCommandsGetTheSyntaxErrorAndChangeNothing)
{
    for (const RejectedCase& c : Rejected)
    {
        SessionFixture f("drawing.odg", "Shapes\n");
        EXPECT_FALSE(((*f.session).*c.handler)(SessionFixture::tokens(c.line))) << c.line;
        // Not even the view switch may be recorded, so the syntax has to be checked before the
        // session touches the core.
        EXPECT_TRUE(f.calls().empty()) << c.line;
        EXPECT_EQ(std::vector<std::string>{ c.error }, f.texts()) << c.line;
    }
}

TEST(ChildSessionObjectsTest, ReadOnlyViewsMayNotEditGluePointsButMayMoveThem)
{
    SessionFixture f("drawing.odg", "Shapes\n");
    f.session->setReadOnly(true);
    // All five lines are well formed, so the read-only state is the only ground for refusing them.
    // The client can tell the two apart: kind=failure here, kind=syntax for a malformed line.
    const std::vector<std::pair<Handler, std::string>> refused = {
        { &ChildSession::insertObjectGluePoint, "insertobjectgluepoint id=3 x=1 y=2" },
        { &ChildSession::deleteObjectGluePoint, "deleteobjectgluepoint id=3 at=2" },
        { &ChildSession::setObjectGluePointWayOut, "setobjectgluepointwayout id=3 at=2 way=up" },
        { &ChildSession::setObjectGluePointDistance, "setobjectgluepointdistance id=3 at=2 keeps=true" },
        { &ChildSession::setObjectGluePointFrom, "setobjectgluepointfrom id=3 at=2 down=1" },
    };
    for (const auto& [handler, line] : refused)
    {
        // The fixture is shared by all rounds, so the previous round's error has to be removed
        // before the next one is compared.
        f.docs.frames.clear();
        EXPECT_FALSE(((*f.session).*handler)(SessionFixture::tokens(line))) << line;
        // The text up to the first space is the command name, for example "deleteobjectgluepoint",
        // which the error must repeat.
        const std::string keyword = line.substr(0, line.find(' '));
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=" + keyword + " kind=failure" }, f.texts());
    }
    // Nothing clears the recorded calls inside the loop, so this single check covers all five
    // refusals.
    EXPECT_TRUE(f.calls().empty());

    // The syntax check comes first.
    f.docs.frames.clear();
    // The y= token is missing, and the session is still read-only. If the read-only check ran
    // first, the answer would be kind=failure.
    EXPECT_FALSE(f.session->insertObjectGluePoint(SessionFixture::tokens("insertobjectgluepoint id=3 x=1")));
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=insertobjectgluepoint kind=syntax" }, f.texts());

    // Moving an existing glue point goes through in the same read-only session that refused to
    // add, remove or alter one.
    EXPECT_TRUE(f.session->setObjectGluePoint(SessionFixture::tokens("setobjectgluepoint id=3 at=1 x=1 y=2")));
    // Asks for the calls of this name alone, which keeps the view switch out of the comparison.
    EXPECT_EQ(std::vector<std::string>{ "setGluePointTo 3 1 1 2" }, f.calls("setGluePointTo"));
}

TEST(ChildSessionObjectsTest, InputSequenceOnlyRises)
{
    SessionFixture f("drawing.odg", "Shapes\n");
    // The rows run in order on one session, so each expected value depends on those before it. 3
    // after 5 changes nothing, and 7 then raises it. The first token is skipped as the command
    // word, so a bare "sequence=9" has no effect. "12abc" reads as 12, while an empty, non-numeric
    // or overflowing value leaves the number as it was, and so does the misspelt name.
    const struct
    {
        const char* line;
        // The session's sequence after this line, whether or not the line changed it.
        int expected;
    } steps[] = {
        { "clientzoom a=1 sequence=5", 5 }, { "setobjectpoints id=1 changes=x sequence=3", 5 },
        { "cropobject sequence=7", 7 },     { "cropobject sequence=", 7 },
        { "sequence=9", 7 },                { "cropobject sequence=12abc", 12 },
        { "cropobject sequence=x", 12 },    { "cropobject a=1 sequence=99999999999", 12 },
        { "cropobject sequenc=100", 12 },
    };
    for (const auto& step : steps)
    {
        // This takes the tokens of any command and doesn't check the rest of the line: "cropobject
        // sequence=7" would fail as a crop command, yet its sequence counts.
        f.session->updateInputSequence(SessionFixture::tokens(step.line));
        EXPECT_EQ(step.expected, f.session->inputSequence) << step.line;
    }
}

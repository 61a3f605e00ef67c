#pragma once
// AIChatTexts: the chat assistant's fixed prompt texts: the base system prompt,
// the tone and emoji sentences, the default picture style, the document and
// tool guidance and the nudge. Constants built at start-up; read by any thread.

#include <string>

namespace AIChatTexts
{
extern const std::string baseSystemPrompt;
extern const std::string toneNatural;
extern const std::string toneFormal;
extern const std::string toneShort;
extern const std::string toneFriendly;
extern const std::string toneProfessional;
extern const std::string toneCasual;
extern const std::string emojiInstruction;
extern const std::string defaultArtDirection;

extern const std::string spreadsheetGuidance;
extern const std::string presentationGuidance;
extern const std::string toolsGuidance;
extern const std::string selectionNote;
extern const std::string extractionHint;
/// Sent as a user turn after a reply that held only reasoning.
extern const std::string nudge;
} // namespace AIChatTexts

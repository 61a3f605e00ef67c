#pragma once
// FileStamp: what tells one version of a file on disk from another: its
// modification time to the nanosecond, its size, and its identity (device
// and inode; a program that replaces a file by renaming gives it a new one).
// A plain value, usable on any thread. The kit sends the stamp of the file it
// just saved with its save result, as the member named JsonMember.
//
// It does not see a write that leaves all four equal: one within the file
// system's timestamp granularity of the last write, in place and of the same
// size, or one whose program sets the old time back afterwards.

#include <cstdint>
#include <optional>
#include <string>

#include "common/JsonUtil.hpp"

struct stat;

struct FileStamp
{
    int64_t mtimeNs = 0;
    uint64_t size = 0;
    uint64_t dev = 0;
    uint64_t ino = 0;

    bool operator==(const FileStamp&) const = default;

    /// The member of a save result that carries the saved file's stamp.
    static constexpr const char* JsonMember = "fileStamp";

    static FileStamp of(const struct stat& status);
    /// The stamp of the file at path (links followed); empty when it cannot be examined.
    static std::optional<FileStamp> of(const std::string& path);

    /// The member as JSON text: "fileStamp":{"mtimeNs":...,"size":...,"dev":...,"ino":...}.
    std::string jsonMember() const;
    /// A JSON object's text with the member added before its closing brace; other text as it is.
    std::string addedTo(const std::string& objectText) const;
    /// The stamp in object's JsonMember; empty when there is none or it is malformed (logged).
    static std::optional<FileStamp> from(const JsonUtil::ObjectPtr& object);

    /// For logs: the time in UTC with nanoseconds, size, device and inode.
    std::string toString() const;
    /// For logs: the stamp's text, or "none".
    static std::string textOf(const std::optional<FileStamp>& stamp) { return stamp ? stamp->toString() : "none"; }
};

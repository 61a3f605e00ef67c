#pragma once
// The process-wide trace-recording switch and the profile zones that consult
// it. No trace file is ever opened, so finished records go nowhere. Any thread
// may switch recording or open zones; the zone nesting depth is per thread.

#include <string>

class TraceEvent
{
public:
    /// Turns recording on and resets the calling thread's zone depth.
    static void startRecording();
    /// Turns recording off; true when it was on.
    static bool stopRecording();
    static bool isRecordingOn();
    /// Accepts one finished record and writes it nowhere.
    static void emitRecord(const std::string& record);
    /// The calling thread's count of zones opened while recording.
    static int& threadDepth();
};

/// Times a section of work from construction to destruction.
class ProfileZone
{
public:
    explicit ProfileZone(const char* name, std::string args = std::string());
    ~ProfileZone() { emitIfRecording(); }

    ProfileZone(const ProfileZone&) = delete;
    ProfileZone& operator=(const ProfileZone&) = delete;

private:
    void emitIfRecording();

    const char* _name;
    std::string _args;
    int _pid;
    long long _startTicks = 0;
    int _nesting = 0;
};

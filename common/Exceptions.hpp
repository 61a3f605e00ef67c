#pragma once
// The program's own exceptions. Each carries only its message; the class
// tells the catcher how to answer (bad request, refused host, storage trouble).

#include <stdexcept>
#include <string>

/// Root of the family.
class MirlException : public std::runtime_error
{
public:
    explicit MirlException(const std::string& message)
        : std::runtime_error(message)
    {
    }
};

/// A request that cannot be served.
class BadRequestException : public MirlException
{
public:
    explicit BadRequestException(const std::string& message)
        : MirlException(message)
    {
    }
};

/// A document the server will not open by the name asked for; the message says why, for the page.
class RefusedDocumentException : public BadRequestException
{
public:
    explicit RefusedDocumentException(const std::string& message)
        : BadRequestException(message)
    {
    }
};

/// A malformed argument in a request.
class BadArgumentException : public BadRequestException
{
public:
    explicit BadArgumentException(const std::string& message)
        : BadRequestException(message)
    {
    }
};

/// A request from a host that is not allowed.
class UnauthorizedRequestException : public MirlException
{
public:
    explicit UnauthorizedRequestException(const std::string& message)
        : MirlException(message)
    {
    }
};

/// The storage has too little free space.
class StorageSpaceLowException : public MirlException
{
public:
    explicit StorageSpaceLowException(const std::string& message)
        : MirlException(message)
    {
    }
};

/// The storage cannot be reached.
class StorageConnectionException : public MirlException
{
public:
    explicit StorageConnectionException(const std::string& message)
        : MirlException(message)
    {
    }
};

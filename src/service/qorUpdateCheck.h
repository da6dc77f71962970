#pragma once
// Whether a newer build of the program is to be offered, and the file names
// an update moves the builds to.

#include "qorDelvanoRemoteClient.h"

#include <QString>

// The version of this build, "major.minor.release.build", fixed when it is
// compiled (DELVANO_PROGRAM_VERSION, by default the CMake project version
// with missing parts 0). Linux program files carry no version resource, so
// the build states its version itself and never reads as "0.0.0.0".
QString LocalVersion();

// Where the running build goes when a new one takes its place: the first
// ".exe" of the file name (any case) replaced by "$00", or "$00" appended to
// a name without ".exe". Only the file name is looked at, so a folder
// "x.exe.d" stays as it is, and the result always differs from the program
// file (a download must never overwrite the running build).
QString PreviousBuildName(const QString& ptProgramFile);

// Offered when the service names a version and it is not ours; there is no
// ordering of versions, so a lower one is offered too.
bool NeedsUpdate(const QString& ptServiceVersion, const QString& ptLocalVersion);

// Removes the build an earlier update left behind; a missing file or a
// failure is ignored (the next check tries again).
void DeletePreviousBuild(const QString& ptProgramFile);

// The check before the question box: deletes the previous build, then, when
// ptMail is not empty, asks the service for its version. True when the update
// is to be offered. Service errors propagate as EqorServiceError.
bool CheckForUpdate(Delvano_RemotePortType& pcService, const QString& ptMail, const QString& ptProgramFile,
                    const QString& ptLocalVersion = LocalVersion());

// Starts the program file as a new process of its own, without arguments,
// not waited for. False when it could not be started.
bool StartNewBuild(const QString& ptProgramFile);

// Window stations and desktops. This platform has no windowing; each process has one window
// station ("WinSta0") and one desktop ("Default") that exist only as objects with a security
// descriptor, so that code granting a job's logon SID access to them works as written.
#pragma once

#include "platform/security.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

typedef HANDLE HWINSTA;
typedef HANDLE HDESK;

#define WINSTA_ENUMDESKTOPS 0x0001u
#define WINSTA_READATTRIBUTES 0x0002u
#define WINSTA_ACCESSCLIPBOARD 0x0004u
#define WINSTA_CREATEDESKTOP 0x0008u
#define WINSTA_WRITEATTRIBUTES 0x0010u
#define WINSTA_ACCESSGLOBALATOMS 0x0020u
#define WINSTA_EXITWINDOWS 0x0040u
#define WINSTA_ENUMERATE 0x0100u
#define WINSTA_READSCREEN 0x0200u
#define WINSTA_ALL_ACCESS 0x037Fu

#define DESKTOP_READOBJECTS 0x0001u
#define DESKTOP_CREATEWINDOW 0x0002u
#define DESKTOP_CREATEMENU 0x0004u
#define DESKTOP_HOOKCONTROL 0x0008u
#define DESKTOP_JOURNALRECORD 0x0010u
#define DESKTOP_JOURNALPLAYBACK 0x0020u
#define DESKTOP_ENUMERATE 0x0040u
#define DESKTOP_WRITEOBJECTS 0x0080u
#define DESKTOP_SWITCHDESKTOP 0x0100u

// The process's window station. The handle belongs to the process: do not close it (closing it
// with CloseWindowStation fails with ERROR_BUSY, as for the window station a process uses).
HWINSTA GetProcessWindowStation();

// The desktop of a thread of this process (every thread has the process's one desktop); null with
// ERROR_INVALID_PARAMETER for a thread id that is not of this process. Not to be closed either.
HDESK GetThreadDesktop(DWORD thread_id);

// The parts of the object's descriptor named by *information, as a self-relative descriptor in the
// caller's buffer; too small: ERROR_INSUFFICIENT_BUFFER and *needed = the size needed.
BOOL GetUserObjectSecurity(HANDLE object, PSECURITY_INFORMATION information,
                           PSECURITY_DESCRIPTOR sd, DWORD length, LPDWORD needed);

// Replaces the parts named by *information of the object's descriptor with those of `sd`; generic
// rights in the new ACEs are mapped to the object's specific rights.
BOOL SetUserObjectSecurity(HANDLE object, PSECURITY_INFORMATION information,
                           PSECURITY_DESCRIPTOR sd);

// Close window station and desktop handles; the process's own ones give ERROR_BUSY.
BOOL CloseWindowStation(HWINSTA station);
BOOL CloseDesktop(HDESK desktop);

#pragma GCC visibility pop

// Named pipes of this computer, `\\.\pipe\NAME`. A pipe name is one listening Unix socket in the
// instance's pipe folder, shared by every instance of the name in this process; ConnectNamedPipe
// takes the next waiting client into the instance, which becomes the connected end. Clients open
// the pipe with CreateFileA and use ReadFile, WriteFile and CloseHandle. Names compare without
// regard to case. Pipes are byte streams; every call may be made from any thread.
#pragma once

#include "platform/file.h"
#include "platform/types.h"

#pragma GCC visibility push(default)  // declarations the library exports (docs/platform.md)

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define FILE_FLAG_FIRST_PIPE_INSTANCE 0x00080000u

#define PIPE_WAIT 0x00000000u
#define PIPE_NOWAIT 0x00000001u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_ACCEPT_REMOTE_CLIENTS 0x00000000u
#define PIPE_REJECT_REMOTE_CLIENTS 0x00000008u

#define PIPE_UNLIMITED_INSTANCES 255u

#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_NOWAIT 0x00000001u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// Creates one instance of a named pipe, listening. The first instance of a name in this process
// opens the name (and fixes its maximum instance count); further instances share it. Open mode:
// PIPE_ACCESS_* with FILE_FLAG_WRITE_THROUGH and FILE_FLAG_FIRST_PIPE_INSTANCE accepted; pipe mode:
// byte type, byte read mode, blocking (message mode, PIPE_NOWAIT and FILE_FLAG_OVERLAPPED fail with
// ERROR_NOT_SUPPORTED). Buffer sizes and the default time-out are accepted as advice. A security
// descriptor whose DACL is absent or null, or grants Everyone write access, lets every local
// account connect; otherwise only the server's own account (and the superuser) may. Fails with
// INVALID_HANDLE_VALUE: ERROR_INVALID_NAME (not `\\.\pipe\NAME`), ERROR_INVALID_PARAMETER
// (instances 0 or above 255), ERROR_PIPE_BUSY (the name's maximum instances exist),
// ERROR_ACCESS_DENIED (FILE_FLAG_FIRST_PIPE_INSTANCE on an existing name, a different maximum, or a
// name another process serves), ERROR_PATH_NOT_FOUND (no instance root).
HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_buffer_size, DWORD in_buffer_size, DWORD default_time_out,
                        LPSECURITY_ATTRIBUTES security);

// Waits until a client connects to this listening instance. TRUE when one connected during the
// call; FALSE with ERROR_PIPE_CONNECTED when one was already waiting (or the instance is already
// connected): in both cases the instance is now connected. FALSE with ERROR_OPERATION_ABORTED when
// the instance's last handle is closed by another thread meanwhile (the way to stop a listener
// without ending its thread). After DisconnectNamedPipe an instance may connect again.
// `overlapped` must be null (ERROR_NOT_SUPPORTED).
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);

// Ends the instance's connection; the client's reads then see the end of the pipe once they have
// read what was written (nothing is discarded). The instance may connect again.
// ERROR_PIPE_NOT_CONNECTED (or ERROR_PIPE_LISTENING) when there is no client.
BOOL DisconnectNamedPipe(HANDLE pipe);

// TRUE at once while a server of this computer has the name open, without connecting to it (a
// client that connects is queued until an instance takes it). FALSE at once with
// ERROR_FILE_NOT_FOUND when no server has the name; ERROR_BAD_NETPATH for another computer.
BOOL WaitNamedPipeA(LPCSTR name, DWORD time_out);

// Makes the calling thread impersonate the client of a connected instance: a token for the Unix
// account the client process ran as when it connected (its peer credentials, which the client
// cannot choose), so that access checks and the files the thread opens are those of the client.
// End it with RevertToSelf. ERROR_CANNOT_IMPERSONATE until data has been read from the client,
// ERROR_PIPE_LISTENING or ERROR_PIPE_NOT_CONNECTED without a client, ERROR_NO_SUCH_USER when the
// client's uid has no account.
BOOL ImpersonateNamedPipeClient(HANDLE pipe);

#pragma GCC visibility pop

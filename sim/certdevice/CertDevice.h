#pragma once
// The certificate device's two libraries as Varnock uses them: libCRYP_API.so (the device) and
// libdecodecert.so (items of a certificate). Plain C functions, 8-bit GBK texts, zero-terminated.
// On this platform there is a single calling convention, so the device maker's "callee cleans
// the stack" convention needs no marking here.
//
// Return codes: 0 is success; anything else is a device error whose text Crypt_GetErrorMsg gives.

#if defined(__GNUC__)
#define CERTDEVICE_API __attribute__((visibility("default")))
#else
#define CERTDEVICE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* CRYP_HANDLE;

// Opens the first device whose name matches `deviceName` ("" = any) with the user PIN `pin`
// ("" = the device's default PIN). `slot` counts from 1; `flags` 0 = shared access.
// On success `*handle` is filled; on failure it is set to null.
CERTDEVICE_API int Crypt_OpenDevice(CRYP_HANDLE* handle, const char* deviceName, const char* pin, int slot, int flags);

// Copies the certificate of kind `certKind` (1 = encryption, 2 = signature) into `cert`.
// `*certLen` holds the buffer's size on entry and the certificate's size on return; a buffer
// that is too small gives CRYP_ERR_BUFFER and the needed size in `*certLen`, copying nothing.
CERTDEVICE_API int Crypt_ReadCert(CRYP_HANDLE handle, int certKind, unsigned char* cert, int* certLen);

// Ends the PIN session opened by Crypt_OpenDevice; the handle stays open until Crypt_CloseDevice.
CERTDEVICE_API int Crypt_Logout(CRYP_HANDLE handle);

// Writes the message of `code` into `text` (at most `size` bytes, always zero-terminated).
CERTDEVICE_API int Crypt_GetErrorMsg(int code, char* text, int size);

// Releases the handle. A null or already closed handle is ignored.
CERTDEVICE_API void Crypt_CloseDevice(CRYP_HANDLE handle);

// Writes item `item` of the certificate as zero-terminated text into `out`.
// `*encoding` 0 = the item's text as stored in the certificate (GBK); `*outSize` is the size of
// `out`. Both ints are read only: callers may pass the same two variables to every call.
// Returns 0 when found; CRYP_ERR_NO_ITEM when the certificate has no such item (out untouched);
// CRYP_ERR_BAD_CERT for a certificate that cannot be parsed; CRYP_ERR_BUFFER when the item and its
// terminating zero do not fit.
CERTDEVICE_API int GetCertInfo(int certLen, const unsigned char* cert, int item, int* encoding, int* outSize, char* out);

#ifdef __cplusplus
}
#endif

// Codes of the device libraries.
#define CRYP_OK 0
#define CRYP_ERR_NO_DEVICE 0x0A000001
#define CRYP_ERR_PIN 0x0A000002
#define CRYP_ERR_HANDLE 0x0A000003
#define CRYP_ERR_READ 0x0A000004
#define CRYP_ERR_BUFFER 0x0A000005
#define CRYP_ERR_NO_CERT 0x0A000006
#define CRYP_ERR_BAD_CERT 0x0A000007
#define CRYP_ERR_NO_ITEM 0x0A000008
#define CRYP_ERR_PARAM 0x0A000009
#define CRYP_ERR_NOT_LOGGED_IN 0x0A00000A

// Certificate item numbers.
#define CERT_ITEM_KEY_NO 69
#define CERT_ITEM_TAXPAYER_NO 71

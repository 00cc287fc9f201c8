#pragma once
// Varnock, the certificate information library (libVarnock.so in the CALib folder).
//
// Get_CAInfo takes the Base64 text of the access constant and returns, as GBK text without an XML
// declaration, either
//   <resp><retcode>000</retcode><retmsg>成功</retmsg><nsrsbh>TAXPAYER</nsrsbh><keyno>KEY</keyno></resp>
// or
//   <resp><retcode>001</retcode><retmsg>MESSAGE</retmsg><nsrsbh></nsrsbh><keyno></keyno></resp>
// The returned text belongs to the library and stays valid until the next call; copy it at once.
// Calls are served one at a time.
//
// The access constant is a setting: key "accesskey" of section [SETTING] in "Varnock.ini" beside the
// library (8-bit GBK text), defaulting to VARNOCK_DEFAULT_ACCESS_CONSTANT. The caller must send the
// same value.

#define VARNOCK_DEFAULT_ACCESS_CONSTANT "VnCA"
#define VARNOCK_SETTINGS_FILE "Varnock.ini"
#define VARNOCK_SETTINGS_SECTION "SETTING"
#define VARNOCK_SETTINGS_KEY "accesskey"

#ifdef __cplusplus
extern "C" {
#endif

__attribute__((visibility("default"))) const char* Get_CAInfo(const char* accessKey);

typedef const char* (*Get_CAInfoProc)(const char* accessKey);

#ifdef __cplusplus
}
#endif

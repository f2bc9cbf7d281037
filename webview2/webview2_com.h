#pragma once
// The WebView2 interfaces that the engine and its test stand-in use through
// the COM helpers (com_win32.h), each with the interface id from the SDK.

#include <WebView2.h>

#include "webview2/com_win32.h"

VTL_COM_IID(ICoreWebView2);
VTL_COM_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);
VTL_COM_IID(ICoreWebView2Controller);
VTL_COM_IID(ICoreWebView2Controller2);
VTL_COM_IID(ICoreWebView2ControllerOptions);
VTL_COM_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
VTL_COM_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
VTL_COM_IID(ICoreWebView2Deferral);
VTL_COM_IID(ICoreWebView2Environment);
VTL_COM_IID(ICoreWebView2Environment10);
VTL_COM_IID(ICoreWebView2EnvironmentOptions);
VTL_COM_IID(ICoreWebView2ExecuteScriptCompletedHandler);
VTL_COM_IID(ICoreWebView2NavigationCompletedEventArgs);
VTL_COM_IID(ICoreWebView2NavigationCompletedEventHandler);
VTL_COM_IID(ICoreWebView2NavigationStartingEventArgs);
VTL_COM_IID(ICoreWebView2NavigationStartingEventArgs2);
VTL_COM_IID(ICoreWebView2NavigationStartingEventArgs3);
VTL_COM_IID(ICoreWebView2NavigationStartingEventHandler);
VTL_COM_IID(ICoreWebView2NewWindowRequestedEventArgs);
VTL_COM_IID(ICoreWebView2NewWindowRequestedEventHandler);
VTL_COM_IID(ICoreWebView2ProcessFailedEventArgs);
VTL_COM_IID(ICoreWebView2ProcessFailedEventHandler);
VTL_COM_IID(ICoreWebView2ScriptDialogOpeningEventArgs);
VTL_COM_IID(ICoreWebView2ScriptDialogOpeningEventHandler);
VTL_COM_IID(ICoreWebView2Settings);
VTL_COM_IID(ICoreWebView2Settings2);
VTL_COM_IID(ICoreWebView2Settings3);
VTL_COM_IID(ICoreWebView2Settings4);
VTL_COM_IID(ICoreWebView2Settings5);
VTL_COM_IID(ICoreWebView2WebMessageReceivedEventArgs);
VTL_COM_IID(ICoreWebView2WebMessageReceivedEventHandler);

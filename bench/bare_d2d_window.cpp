// The window benchmark's second baseline: bare_window.exe's window painted the way Varnel paints,
// through Direct2D. A COM apartment, a single-threaded Direct2D factory, the shared DirectWrite
// factory and a DC render target bound to the paint DC, cleared to the background colour and
// nothing else, so that what window_bench measures beyond this is Varnel's own drawing and logic
// rather than the Direct2D stack underneath.
#include <windows.h>
// The lean windows.h leaves out what the COM headers need.
#include <ole2.h>

#include <d2d1.h>
#include <dwrite.h>
#include <wrl/client.h>

#include "bare_frame.h"

namespace {

using Microsoft::WRL::ComPtr;

const D2D1_COLOR_F kBackground = {0xFA / 255.0f, 0xFA / 255.0f, 0xF7 / 255.0f, 1.0f};

struct Drawing {
  ComPtr<ID2D1Factory> factory;
  ComPtr<IDWriteFactory> write;
  ComPtr<ID2D1DCRenderTarget> target;
};

Drawing* drawing = nullptr;

HRESULT create_factories(Drawing& d) {
  HRESULT hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED, d.factory.GetAddressOf());
  if (FAILED(hr))
    return hr;
  return DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                             reinterpret_cast<IUnknown**>(d.write.GetAddressOf()));
}

HRESULT paint_background(Drawing& d, HWND hwnd, HDC dc) {
  if (!d.target) {
    const D2D1_RENDER_TARGET_PROPERTIES properties = D2D1::RenderTargetProperties(
        D2D1_RENDER_TARGET_TYPE_DEFAULT,
        D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE));
    if (HRESULT hr = d.factory->CreateDCRenderTarget(&properties, d.target.GetAddressOf());
        FAILED(hr))
      return hr;
  }
  RECT client;
  GetClientRect(hwnd, &client);
  if (HRESULT hr = d.target->BindDC(dc, &client); FAILED(hr))
    return hr;
  d.target->BeginDraw();
  d.target->Clear(kBackground);
  const HRESULT hr = d.target->EndDraw();
  if (hr == static_cast<HRESULT>(D2DERR_RECREATE_TARGET)) {
    d.target.Reset();
    InvalidateRect(hwnd, nullptr, FALSE);
    return S_OK;
  }
  return hr;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = BeginPaint(hwnd, &paint);
      const HRESULT hr = paint_background(*drawing, hwnd, dc);
      EndPaint(hwnd, &paint);
      // A baseline that cannot paint measures nothing: the benchmark sees the exit code.
      if (FAILED(hr))
        PostQuitMessage(1);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

int run(HINSTANCE instance, int show) {
  Drawing d;
  if (FAILED(create_factories(d)))
    return 1;
  drawing = &d;
  return run_bare_window(instance, show, L"BareD2DWindow", window_proc);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(com))
    return 1;
  const int code = run(instance, show);
  CoUninitialize();
  return code;
}

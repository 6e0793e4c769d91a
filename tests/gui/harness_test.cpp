// The window-test harness checked against a window whose every pixel and message we know: a plain
// borderless GDI window of our own, on its own thread as Varnel's window is in its own process.
#include "gui/gui_fixture.h"

#include <dwrite.h>

#include <functional>
#include <future>
#include <mutex>

namespace varnel::test::gui {
namespace {

constexpr std::uint32_t kBackground = 0xFAFAF7;
constexpr std::uint32_t kSquare = 0xD44D47;
constexpr RECT kSquareRect = {50, 50, 150, 150};  // client pixels
constexpr int kWidth = 400;
constexpr int kHeight = 300;

COLORREF colorref(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// A message the probe received: where (client pixels) for the mouse, the key or character or
// wheel delta otherwise.
struct Received {
  UINT message;
  POINT at;
  int value;
};

class ProbeWindow {
 public:
  // The constructor blocks on the future until the window thread has called set_value, so hwnd()
  // is usable once it returns; the thread uses the reference to the local promise only up to that
  // call. A failed creation gives a null handle, not an exception.
  ProbeWindow() {
    std::promise<HWND> created;
    auto hwnd = created.get_future();
    thread_ = std::thread([this, &created] { run(created); });
    hwnd_ = hwnd.get();
  }
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;
  // WM_CLOSE reaches DefWindowProcW on the window's own thread, which destroys the window;
  // WM_DESTROY then posts the quit that ends run's loop, and only after that does join return.
  ~ProbeWindow() {
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  HWND hwnd() const { return hwnd_; }

  // Returns a copy, so the test thread can look through it without holding the lock while the
  // window thread keeps recording.
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Cleared before each case so that a message left from an earlier case cannot satisfy the next
  // wait.
  void forget() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  // Runs entirely on the window thread, because a window's messages are delivered only to the
  // thread that created it.
  void run(std::promise<HWND>& created) {
    WNDCLASSW wc{};
    // Without CS_DBLCLKS the second click of a pair arrives as a second WM_LBUTTONDOWN, and the
    // double-click case would never see WM_LBUTTONDBLCLK.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = &ProbeWindow::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"VarnelHarnessProbe";
    // A second probe in the same process gets a failed registration because the class already
    // exists; the result is ignored, and creation uses the existing class with the same procedure.
    RegisterClassW(&wc);
    // Borderless like Varnel's window, so the client area is the window.
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"probe", WS_POPUP | WS_VISIBLE, 120, 90,
                                kWidth, kHeight, nullptr, nullptr, wc.hInstance, this);
    created.set_value(hwnd);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // TranslateMessage is what turns WM_KEYDOWN into WM_CHAR, which the shift+k case waits for.
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  void record(UINT message, POINT at, int value) {
    std::lock_guard lock(mutex_);
    received_.push_back({message, at, value});
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
    // The this passed to CreateWindowExW arrives with WM_NCCREATE and is kept in GWLP_USERDATA for
    // later messages. Messages sent before it see a null self, but none of those are recorded.
    if (message == WM_NCCREATE) {
      SetWindowLongPtrW(
          hwnd, GWLP_USERDATA,
          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
    }
    auto* self = reinterpret_cast<ProbeWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Mouse positions are signed 16-bit halves of lParam, so the short cast keeps a negative
    // coordinate negative. For messages other than mouse messages the value is computed but not
    // used.
    const POINT at{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
    switch (message) {
      // Each paint fills the whole client area and then the square, so the result does not depend
      // on which part was invalidated. The brushes are made and deleted per paint.
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        HBRUSH background = CreateSolidBrush(colorref(kBackground));
        HBRUSH square = CreateSolidBrush(colorref(kSquare));
        const RECT all = {0, 0, kWidth, kHeight};
        FillRect(dc, &all, background);
        FillRect(dc, &kSquareRect, square);
        DeleteObject(background);
        DeleteObject(square);
        EndPaint(hwnd, &ps);
        return 0;
      }
      case WM_LBUTTONDOWN:
      case WM_LBUTTONDBLCLK:
      case WM_RBUTTONDOWN:
        self->record(message, at, 0);
        break;
      // For example, wheel(p, -2) is expected to arrive with a delta of -2 * WHEEL_DELTA, that is
      // -240, at the client point p.
      case WM_MOUSEWHEEL: {
        POINT client = at;  // the wheel reports screen coordinates
        ScreenToClient(hwnd, &client);
        self->record(message, client, GET_WHEEL_DELTA_WPARAM(w));
        break;
      }
      case WM_KEYDOWN:
      case WM_CHAR:
        // The wParam is the virtual-key code for WM_KEYDOWN and the UTF-16 character for WM_CHAR,
        // so escape records VK_ESCAPE and shift+k records 'K'.
        self->record(message, {}, static_cast<int>(w));
        break;
      case WM_DESTROY:
        PostQuitMessage(0);
        break;
    }
    // Every message, recorded or not, still goes to DefWindowProcW, so closing, activation and
    // cursor handling keep their default behaviour.
    return DefWindowProcW(hwnd, message, w, l);
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

// The cases lie on both sides of each edge of the square at scale 1 and 2. A scaled point that
// lands one pixel off therefore turns one of them to the wrong colour.
TEST(GuiHarness, PixelsAreReadAtScaledLayoutPoints) {
  ProbeWindow probe;
  // Painting is asynchronous: the first colour is waited for, the others are then settled.
  ASSERT_TRUE(wait_for_pixel(dip_to_screen(probe.hwnd(), 100, 100), kSquare));
  const struct {
    double x, y, scale;
    std::uint32_t rgb;
  } cases[] = {
      {0, 0, 1.0, kBackground},         {50, 50, 1.0, kSquare},
      {149, 149, 1.0, kSquare},         {150, 150, 1.0, kBackground},
      {399, 299, 1.0, kBackground},     {24.5, 24.5, 2.0, kBackground},  // pixel 49
      {25, 25, 2.0, kSquare},           {74.7, 74.7, 2.0, kSquare},      // pixel 149
      {74.75, 74.75, 2.0, kBackground},                                  // 149.5 rounds to 150
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colour_text(pixel(dip_to_screen(probe.hwnd(), c.x, c.y, c.scale))),
              colour_text(c.rgb))
        << "DIP (" << c.x << ", " << c.y << ") at scale " << c.scale;
  }
}

// Each case sends real input through the system queue and then polls the probe for up to 10 s for
// a matching message.
TEST(GuiHarness, InputArrivesThroughTheSystemQueueAtTheRightPoint) {
  ProbeWindow probe;
  ASSERT_TRUE(wait_for_pixel(dip_to_screen(probe.hwnd(), 0, 0), kBackground));
  // Keystrokes go to the foreground window, so the probe is activated before every press, while
  // mouse input goes to the window under the point.
  const auto activate_and_press = [&](WORD vk, std::initializer_list<WORD> modifiers) {
    EXPECT_TRUE(activate(probe.hwnd()));
    press_key(vk, modifiers);
  };
  const struct {
    const char* what;
    std::function<void(POINT)> act;
    UINT message;
    POINT at;  // client pixels; unchecked for keys
    int value;
  } cases[] = {
      {"click", [](POINT p) { click(p); }, WM_LBUTTONDOWN, {30, 40}, 0},
      {"double click", [](POINT p) { double_click(p); }, WM_LBUTTONDBLCLK, {200, 120}, 0},
      {"right click", [](POINT p) { right_click(p); }, WM_RBUTTONDOWN, {399, 299}, 0},
      {"wheel towards the user",
       [](POINT p) { wheel(p, -2); },
       WM_MOUSEWHEEL,
       {310, 20},
       -2 * WHEEL_DELTA},
      {"escape", [&](POINT) { activate_and_press(VK_ESCAPE, {}); }, WM_KEYDOWN, {}, VK_ESCAPE},
      {"shift+k", [&](POINT) { activate_and_press('K', {VK_SHIFT}); }, WM_CHAR, {}, 'K'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    probe.forget();
    c.act(dip_to_screen(probe.hwnd(), c.at.x, c.at.y));
    // Keys carry no position, so for them only the message and its value are compared.
    const bool mouse = c.message != WM_KEYDOWN && c.message != WM_CHAR;
    const bool arrived = wait_until(
        [&] {
          for (const auto& r : probe.received()) {
            if (r.message == c.message && r.value == c.value &&
                (!mouse || (r.at.x == c.at.x && r.at.y == c.at.y))) {
              return true;
            }
          }
          return false;
        },
        10s);
    // On a failure the message lists everything the probe received, so it shows what arrived in
    // place of the expected message.
    std::string got;
    for (const auto& r : probe.received())
      got += fmt::format(" [0x{:04X} at {},{} value {}]", r.message, r.at.x, r.at.y, r.value);
    EXPECT_TRUE(arrived) << "expected message 0x" << std::hex << c.message << std::dec << " at "
                         << c.at.x << "," << c.at.y << " value " << c.value << "; got" << got;
  }
}

// The pixel at (x, y) of a PNG file, decoded by WIC into 0xRRGGBB, with the image size.
struct Decoded {
  UINT width = 0;
  UINT height = 0;
  std::uint32_t rgb = kNoPixel;
};
// Any failing step leaves rgb at kNoPixel. The width and height may still be filled if only a
// later step failed.
Decoded decode_png_pixel(const fs::path& path, int x, int y) {
  Decoded out;
  // Both S_OK and S_FALSE count as success, and each needs a matching CoUninitialize.
  // RPC_E_CHANGED_MODE, on a thread already set up differently, fails and is not undone.
  const bool uninit = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    // The references live in an inner scope so that they release their interfaces before
    // CoUninitialize runs.
    detail::ComRef<IWICImagingFactory> factory;
    detail::ComRef<IWICBitmapDecoder> decoder;
    detail::ComRef<IWICBitmapFrameDecode> frame;
    detail::ComRef<IWICFormatConverter> converter;
    BYTE bgra[4] = {};
    // A 1×1 rectangle, so CopyPixels writes a single 32-bit pixel: a stride of 4 and a buffer of 4
    // bytes.
    const WICRect one = {x, y, 1, 1};
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(factory.put()))) &&
        SUCCEEDED(factory->CreateDecoderFromFilename(
            path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand, decoder.put())) &&
        SUCCEEDED(decoder->GetFrame(0, frame.put())) &&
        SUCCEEDED(frame->GetSize(&out.width, &out.height)) &&
        SUCCEEDED(factory->CreateFormatConverter(converter.put())) &&
        SUCCEEDED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA,
                                        WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->CopyPixels(&one, 4, 4, bgra))) {
      // The converter gives bytes in BGRA order, so byte 2 is red. Alpha is dropped to match the
      // 0xRRGGBB form.
      out.rgb = (bgra[2] << 16) | (bgra[1] << 8) | bgra[0];
    }
  }
  if (uninit)
    CoUninitialize();
  return out;
}

TEST(GuiHarness, ScreenshotKeepsTheWindowAsShown) {
  ProbeWindow probe;
  ASSERT_TRUE(wait_for_pixel(dip_to_screen(probe.hwnd(), 100, 100), kSquare));
  const fs::path file = screenshot_dir() / "harness_probe.png";
  std::error_code ec;
  // The error_code overload lets a file that does not exist pass quietly. Removing the file first
  // keeps a screenshot left from an earlier run from passing this one.
  fs::remove(file, ec);
  ASSERT_TRUE(screenshot(probe.hwnd(), "harness_probe"));
  const auto square = decode_png_pixel(file, 100, 100);
  EXPECT_EQ(square.width, static_cast<UINT>(kWidth));
  EXPECT_EQ(square.height, static_cast<UINT>(kHeight));
  EXPECT_EQ(colour_text(square.rgb), colour_text(kSquare));
  EXPECT_EQ(colour_text(decode_png_pixel(file, 10, 200).rgb), colour_text(kBackground));
}

// The window asks for these faces and writes Chinese; scripts/setup maps them in the Wine prefix.
// A face nobody mapped shows that the checks can fail.
TEST(GuiHarness, WindowFacesHaveChineseGlyphs) {
  detail::ComRef<IDWriteFactory> dwrite;
  ASSERT_TRUE(SUCCEEDED(DWriteCreateFactory(DWRITE_FACTORY_TYPE_SHARED, __uuidof(IDWriteFactory),
                                            reinterpret_cast<IUnknown**>(dwrite.put()))));
  detail::ComRef<IDWriteFontCollection> fonts;
  ASSERT_TRUE(SUCCEEDED(dwrite->GetSystemFontCollection(fonts.put(), FALSE)));
  // One memory DC serves every case; each face's font is selected into it only for the glyph
  // lookup.
  HDC dc = CreateCompatibleDC(nullptr);
  const struct {
    const wchar_t* face;
    bool chinese;
  } cases[] = {{L"Microsoft YaHei UI", true}, {L"Segoe UI", true}, {L"Varnel Unmapped", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(sys::narrow(c.face));
    // DirectWrite, which draws the window's text.
    UINT32 index = 0;
    BOOL exists = FALSE;
    BOOL has_glyph = FALSE;
    ASSERT_TRUE(SUCCEEDED(fonts->FindFamilyName(c.face, &index, &exists)));
    // FindFamilyName succeeds with exists FALSE for an unknown family. has_glyph then stays FALSE
    // and the expectation comes down to !c.chinese.
    if (exists) {
      detail::ComRef<IDWriteFontFamily> family;
      detail::ComRef<IDWriteFont> font;
      ASSERT_TRUE(SUCCEEDED(fonts->GetFontFamily(index, family.put())));
      ASSERT_TRUE(SUCCEEDED(family->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL,
                                                         DWRITE_FONT_STRETCH_NORMAL,
                                                         DWRITE_FONT_STYLE_NORMAL, font.put())));
      ASSERT_TRUE(SUCCEEDED(font->HasCharacter(U'中', &has_glyph)));
    }
    EXPECT_EQ(exists && has_glyph, c.chinese) << "DirectWrite";
    // GDI, which draws menus and tips. Wine names the requested face whatever stands in for it,
    // so the glyphs tell.
    HFONT font = CreateFontW(-20, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0,
                             0, c.face);
    HGDIOBJ old = SelectObject(dc, font);
    WORD glyphs[2] = {};
    // With GGI_MARK_NONEXISTING_GLYPHS a missing character comes back as 0xFFFF instead of the
    // default glyph's index, which is what the check below looks for.
    GetGlyphIndicesW(dc, L"中文", 2, glyphs, GGI_MARK_NONEXISTING_GLYPHS);
    // The previous font is selected back first, because the new font must not be deleted while it
    // is still selected into the DC.
    SelectObject(dc, old);
    DeleteObject(font);
    EXPECT_EQ(glyphs[0] != 0xFFFF && glyphs[1] != 0xFFFF, c.chinese) << "GDI";
  }
  DeleteDC(dc);
}

}  // namespace
}  // namespace varnel::test::gui

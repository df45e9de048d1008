/*
 * Creates an OpenGL context that needs no window or display server, and turns EGL, shader and GL
 * failures into exceptions. The constructor goes through a fixed chain: extension check, display,
 * initialisation, API choice, config, context, make current. Each step depends on the one before
 * it, and a failing step throws through Fail. Program and CheckErrors act on whichever context is
 * current on the calling thread, so a HeadlessContext must be current there first.
 */
#include "gl_context.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace skarp::renderer::gl {

namespace {

// Adds the thread's last EGL error to the message. The code is left out when EGL reports success,
// as it can when a step fails without an EGL call failing, for instance on a missing extension.
[[noreturn]] void Fail(const char* step) {
  char code[32] = "";
  if (const EGLint error = eglGetError(); error != EGL_SUCCESS) std::snprintf(code, sizeof code, " (EGL error 0x%04X)", error);
  throw std::runtime_error(std::string("headless OpenGL 4.5 core context: ") + step + " failed" + code +
                           ". The renderer needs Mesa's EGL and software rasteriser: install libegl-mesa0, "
                           "libgl1-mesa-dri, libegl-dev and libepoxy-dev (scripts/install-deps.sh)");
}

// Matches whole names in a space-separated list. A bare strstr would also accept a longer name
// that merely contains the wanted one, so both neighbours of the match are checked. A null list
// yields false.
bool HasExtension(const char* list, const char* name) {
  const size_t length = std::strlen(name);
  for (const char* p = list; p && (p = std::strstr(p, name)) != nullptr; p += length) {
    if ((p == list || p[-1] == ' ') && (p[length] == ' ' || p[length] == '\0')) return true;
  }
  return false;
}

}  // namespace

HeadlessContext::HeadlessContext() {
  // Pictures must not depend on the machine's GPU: the reference is Mesa's
  // software rasteriser, whatever render nodes exist.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // Without a display this asks for the client extensions. EGL returns null if it cannot report
  // them, which HasExtension treats as an empty list.
  const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!HasExtension(clientExtensions, "EGL_EXT_platform_base") ||
      !HasExtension(clientExtensions, "EGL_MESA_platform_surfaceless")) {
    Fail("finding EGL's surfaceless platform (EGL_MESA_platform_surfaceless)");
  }
  // The EXT entry: epoxy's core eglGetPlatformDisplay asks for EGL 1.5
  // before a display exists to report a version.
  EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) Fail("eglGetPlatformDisplayEXT");
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) Fail("eglInitialize");
  // EGL's default API is OpenGL ES, so this must come before eglCreateContext for a desktop
  // context.
  if (!eglBindAPI(EGL_OPENGL_API)) Fail("eglBindAPI(EGL_OPENGL_API)");
  // EGL looks for window-capable configs unless told otherwise. Pbuffer is requested explicitly
  // for that reason, although no surface is ever created.
  const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint configCount = 0;
  if (!eglChooseConfig(display, configAttributes, &config, 1, &configCount) || configCount < 1) {
    Fail("eglChooseConfig (OpenGL, pbuffer)");
  }
  const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
                                      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  const EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
  if (context == EGL_NO_CONTEXT) Fail("eglCreateContext (OpenGL 4.5 core)");
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    // The destructor does not run for an object whose constructor throws, so the context is
    // released here.
    eglDestroyContext(display, context);
    Fail("eglMakeCurrent");
  }
  display_ = display;
  context_ = context;
}

// The display is one per platform, shared by every context, and stays
// initialised for the process (eglInitialize again is then free).
// Terminating it would unload the driver and leave its last allocations to
// the leak checker without a module to name.
HeadlessContext::~HeadlessContext() {
  // Unbinds whichever context is current on this thread, even another one, which then needs
  // MakeCurrent again. EGL defers destroying a context while it is current.
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
}

void HeadlessContext::MakeCurrent() const {
  if (eglGetCurrentContext() == context_) return;
  if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) Fail("eglMakeCurrent");
}

std::string HeadlessContext::Device() const {
  MakeCurrent();
  // glGetString can return null, from which a std::string must not be built.
  const auto text = [](GLenum name) {
    const GLubyte* value = glGetString(name);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string("?");
  };
  return text(GL_VERSION) + ", " + text(GL_RENDERER);
}

namespace {

// Throws with the object's log unless its status is set.
void CheckStatus(GLuint object, GLenum status, PFNGLGETSHADERIVPROC getValue, PFNGLGETSHADERINFOLOGPROC getLog,
                 const std::string& what) {
  GLint ok = 0;
  getValue(object, status, &ok);
  if (ok) return;
  // Logs longer than 4095 characters are cut off.
  char log[4096] = {};
  getLog(object, sizeof log, nullptr, log);
  throw std::runtime_error(what + ":\n" + log);
}

GLuint Compile(GLenum kind, std::initializer_list<const char*> sources) {
  const GLuint shader = glCreateShader(kind);
  // The null length array means that each source is null-terminated. GL joins them in order, so a
  // #version directive belongs at the start of the first one.
  glShaderSource(shader, static_cast<GLsizei>(sources.size()), sources.begin(), nullptr);
  glCompileShader(shader);
  CheckStatus(shader, GL_COMPILE_STATUS, glGetShaderiv, glGetShaderInfoLog,
              std::string(kind == GL_VERTEX_SHADER ? "vertex" : "fragment") + " shader does not compile");
  return shader;
}

}  // namespace

GLuint Program(std::initializer_list<const char*> vertexSources, std::initializer_list<const char*> fragmentSources) {
  const GLuint vertex = Compile(GL_VERTEX_SHADER, vertexSources);
  const GLuint fragment = Compile(GL_FRAGMENT_SHADER, fragmentSources);
  const GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  // Deleting an attached shader only marks it; GL frees it once the program no longer holds it.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  CheckStatus(program, GL_LINK_STATUS, glGetProgramiv, glGetProgramInfoLog, "shader program does not link");
  return program;
}

void CheckErrors(const char* where) {
  const GLenum error = glGetError();
  if (error == GL_NO_ERROR) return;
  // GL may hold several error flags. The rest are cleared so that a later check does not blame its
  // own caller for them; only the first is reported.
  while (glGetError() != GL_NO_ERROR) {
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%04X", error);
  throw std::runtime_error(std::string("OpenGL error ") + code + " in " + where);
}

}  // namespace skarp::renderer::gl

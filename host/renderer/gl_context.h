// The renderer's headless OpenGL context and small GL helpers.
#pragma once
#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <initializer_list>
#include <string>

namespace skarp::renderer::gl {

// An OpenGL 4.5 core context on EGL's surfaceless platform, current on the
// creating thread, with no default framebuffer.
class HeadlessContext {
 public:
  HeadlessContext();
  ~HeadlessContext();
  HeadlessContext(const HeadlessContext&) = delete;
  HeadlessContext& operator=(const HeadlessContext&) = delete;

  void MakeCurrent() const;
  std::string Device() const;

 private:
  EGLDisplay display_ = EGL_NO_DISPLAY;
  EGLContext context_ = EGL_NO_CONTEXT;
};

// Compiles each stage from its source strings in order and links; throws
// with the compiler's log.
GLuint Program(std::initializer_list<const char*> vertexSources, std::initializer_list<const char*> fragmentSources);
// Throws when GL has recorded an error since the last check.
void CheckErrors(const char* where);

}  // namespace skarp::renderer::gl

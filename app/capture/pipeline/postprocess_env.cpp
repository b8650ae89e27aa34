// The pipeline's environment of the running program, which the wiring builds with the services.

#include "app/capture/pipeline/postprocess.h"
#include "app/wiring.h"

namespace zv::app {

const PostprocessEnv& running_postprocess_env(const shell::AppHandle& app) {
    return program_services(app).postprocess;
}

core::Result<std::shared_ptr<StoredCapture>> postprocess_capture(const shell::AppHandle& app,
                                                                 core::CapturedImage input) {
    return postprocess_capture(running_postprocess_env(app), std::move(input));
}

}  // namespace zv::app

#include "media_byok/commands.hpp"

#include <memory>

#include "core/dispatcher.hpp"
#include "core/window_guard.hpp"
#include "media_byok/catalogue.hpp"
#include "media_byok/connections.hpp"
#include "media_byok/jobs.hpp"
#include "media_byok/outputs.hpp"
#include "media_byok/records.hpp"

namespace qd::media {

namespace {

Result<CommandValue> profiles_body(const Args&) {
  TRY(std::vector<Profile> profiles, list_connections());
  ordered_json out = ordered_json::array();
  for (const auto& p : profiles) out.push_back(write_profile(p));
  return out;
}

Result<CommandValue> connect_body(const Args& a) {
  ConnectRequest request;
  TRY(request.label, a.text("label"));
  TRY(request.provider, a.text("provider"));
  TRY(request.base_url, a.text("baseUrl"));
  TRY(request.api_key, a.text("apiKey"));
  TRY(Profile added, connect_provider(request));
  return write_profile(added);
}

Result<CommandValue> disconnect_body(const Args& a) {
  TRY(std::string id, a.text("id"));
  TRY_VOID(disconnect_provider(id));
  return nullptr;
}

Result<CommandValue> models_body(const MediaServices& s, const Args& a) {
  TRY(std::string label, a.window());
  TRY(std::string profile_id, a.text("profileId"));
  TRY(std::string kind, a.text("kind"));
  // By label alone, before any store or network work.
  if (label != "main") return fail(std::string(models_outside_main_message));
  TRY(ordered_json entries, discover_models(s.net, profile_id, kind));
  return entries;
}

Result<CommandValue> output_body(const Args& a) {
  TRY(std::string label, a.window());
  TRY(std::string id, a.text("id"));
  TRY(std::uint64_t index, a.uint("index"));
  TRY(bool open, a.boolean("open"));
  TRY(MediaOutputInfo info, media_output(a.app(), label, id, index, open));
  return write_output_info(info);
}

ordered_json jobs_json(const std::vector<Job>& jobs) {
  ordered_json out = ordered_json::array();
  for (const auto& j : jobs) out.push_back(write_job(j));
  return out;
}

Result<CommandValue> submit_body(const MediaServices& s, const Args& a) {
  TRY(std::string workspace, a.text("workspace"));
  TRY(Request request, a.record<Request>("request", read_request));
  TRY(Job job, submit_media_job(s.net, workspace, request));
  return write_job(job);
}

Result<CommandValue> refresh_body(const MediaServices& s, const Args& a) {
  TRY(std::string id, a.text("id"));
  TRY(Job job, refresh_media_job(s.net, id));
  return write_job(job);
}

Result<CommandValue> jobs_body(const Args& a) {
  TRY(std::string workspace, a.text("workspace"));
  TRY(std::vector<Job> jobs, list_project_jobs(workspace));
  return jobs_json(jobs);
}

Result<CommandValue> requests_body(const Args& a) {
  TRY(std::string workspace, a.text("workspace"));
  TRY(std::vector<Request> requests, list_agent_requests(workspace));
  ordered_json out = ordered_json::array();
  for (const auto& r : requests) out.push_back(write_request(r));
  return out;
}

}  // namespace

void register_media_commands(Dispatcher& d, MediaServices services) {
  auto s = std::make_shared<const MediaServices>(std::move(services));
  // Connections hold the user's provider keys, and jobs spend them and read the project's files:
  // only the application's own pages in `main` may reach them. Models and outputs make their own
  // check of the window, with a message of their own.
  // Connections and job receipts live in the app's own folder; requests, results and outputs in
  // the project's ".quelmaris" folder, which the media commands open exactly as given.
  const Touch stores = Touch::store("media");
  const Touch project = Touch::path("workspace", PathCleaning::Exact, {".quelmaris"});
  // These find the project from a stored job, so any project's files.
  const Touch any_project = Touch::every_file();
  d.add(main_window_only(
      Command("media_profiles", profiles_body).failing_with(profiles_task_failed).touching({stores})));
  d.add(main_window_only(
      Command("media_connect", connect_body).failing_with(connect_task_failed).touching({stores})));
  d.add(main_window_only(
      Command("media_disconnect", disconnect_body).failing_with(disconnect_task_failed).touching({stores})));
  d.add(Command("media_models", [s](const Args& a) { return models_body(*s, a); })
            .failing_with(models_task_failed)
            .touching({stores}));
  d.add(main_window_only(Command("media_submit", [s](const Args& a) { return submit_body(*s, a); })
                             .failing_with(submit_task_failed)
                             .touching({stores, project})));
  d.add(main_window_only(Command("media_refresh", [s](const Args& a) { return refresh_body(*s, a); })
                             .failing_with(refresh_task_failed)
                             .touching({stores, any_project})));
  d.add(main_window_only(Command("media_jobs", jobs_body).failing_with(jobs_task_failed).touching({stores, project})));
  d.add(main_window_only(
      Command("media_requests", requests_body).failing_with(requests_task_failed).touching({stores, project})));
  // Answers as a synchronous command does; it reads the receipt and the file, so off the GTK thread.
  d.add(Command("media_output", output_body).on(Executor::lane("media-output")).touching({stores, any_project}));
}

}  // namespace qd::media

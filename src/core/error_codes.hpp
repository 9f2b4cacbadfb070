#pragma once
// Every error code the back end answers, alone or followed by "::" and a detail. The page has a text
// for each in both languages, which a test of the page checks against this file: add a code here
// and its texts there together. Fail with error_code(codes::X) or error_code(codes::X, detail).
#include <string_view>

namespace th::codes {

inline constexpr std::string_view HOSTKEY_UNKNOWN = "HOSTKEY_UNKNOWN";
inline constexpr std::string_view HOSTKEY_MISMATCH = "HOSTKEY_MISMATCH";
inline constexpr std::string_view NO_PASSWORD = "NO_PASSWORD";
inline constexpr std::string_view AUTH_FAILED = "AUTH_FAILED";
// No credential store to reach: no session bus, or no Secret Service on it. The detail is the bus's text.
inline constexpr std::string_view KEYRING_UNAVAILABLE = "KEYRING_UNAVAILABLE";
// The keyring holds the secret but is locked, and no unlock prompt was answered.
inline constexpr std::string_view KEYRING_LOCKED = "KEYRING_LOCKED";
// A server row was written but one of its secrets was not: "<code>::<server id>::<the failure>".
inline constexpr std::string_view SAVED_WITHOUT_SECRET = "SAVED_WITHOUT_SECRET";
inline constexpr std::string_view FILE_TOO_LARGE = "FILE_TOO_LARGE";
inline constexpr std::string_view BINARY_FILE = "BINARY_FILE";
inline constexpr std::string_view NO_AI_PROVIDER = "NO_AI_PROVIDER";
inline constexpr std::string_view NO_API_KEY = "NO_API_KEY";
inline constexpr std::string_view NO_DEPLOY_CONFIG = "NO_DEPLOY_CONFIG";
inline constexpr std::string_view REMOTE_PATH_DANGEROUS = "REMOTE_PATH_DANGEROUS";
inline constexpr std::string_view REMOTE_PATH_ABSOLUTE = "REMOTE_PATH_ABSOLUTE";
inline constexpr std::string_view ALREADY_EXISTS = "ALREADY_EXISTS";
inline constexpr std::string_view NOT_A_FOLDER = "NOT_A_FOLDER";
inline constexpr std::string_view PATH_NOT_ABSOLUTE = "PATH_NOT_ABSOLUTE";
inline constexpr std::string_view FOLDER_MISSING = "FOLDER_MISSING";
inline constexpr std::string_view CANCELLED = "CANCELLED";
inline constexpr std::string_view MAX_STEPS = "MAX_STEPS";
inline constexpr std::string_view EMPTY_MESSAGE = "EMPTY_MESSAGE";
inline constexpr std::string_view DOCKER_UNAVAILABLE = "DOCKER_UNAVAILABLE";
inline constexpr std::string_view HOST_USER_REQUIRED = "HOST_USER_REQUIRED";
inline constexpr std::string_view INVALID_HOST = "INVALID_HOST";
inline constexpr std::string_view INVALID_URL = "INVALID_URL";
inline constexpr std::string_view ACCESS_DENIED = "ACCESS_DENIED";
inline constexpr std::string_view PRE_COMMAND_FAILED = "PRE_COMMAND_FAILED";
inline constexpr std::string_view POST_COMMAND_FAILED = "POST_COMMAND_FAILED";
inline constexpr std::string_view LOCAL_FOLDER_MISSING = "LOCAL_FOLDER_MISSING";
// A deploy's file changed each time it was read for its upload; the detail is its path in the project.
inline constexpr std::string_view FILE_KEEPS_CHANGING = "FILE_KEEPS_CHANGING";
inline constexpr std::string_view NO_COMMAND = "NO_COMMAND";
// The server's account runs no commands (limited to SFTP, a nologin shell, a key bound to one command);
// the detail is what the server printed instead, when anything.
inline constexpr std::string_view NO_REMOTE_COMMANDS = "NO_REMOTE_COMMANDS";
inline constexpr std::string_view RSA_KEY_UNSUPPORTED = "RSA_KEY_UNSUPPORTED";
inline constexpr std::string_view NO_SKILL_FOUND = "NO_SKILL_FOUND";
inline constexpr std::string_view NO_PLUGIN_FOUND = "NO_PLUGIN_FOUND";
inline constexpr std::string_view SOURCE_NOT_FOUND = "SOURCE_NOT_FOUND";
inline constexpr std::string_view UNSUPPORTED_SOURCE = "UNSUPPORTED_SOURCE";
inline constexpr std::string_view GIT_REQUIRED = "GIT_REQUIRED";
inline constexpr std::string_view ALREADY_INSTALLED = "ALREADY_INSTALLED";
inline constexpr std::string_view NAME_REQUIRED = "NAME_REQUIRED";
inline constexpr std::string_view RULE_EMPTY = "RULE_EMPTY";
inline constexpr std::string_view NOT_PINNED = "NOT_PINNED";
inline constexpr std::string_view NOT_A_CLI = "NOT_A_CLI";
inline constexpr std::string_view CLI_LOGIN_OR_ERROR = "CLI_LOGIN_OR_ERROR";
inline constexpr std::string_view CLI_NOT_FOUND = "CLI_NOT_FOUND";
inline constexpr std::string_view CLAUDE_NOT_FOUND = "CLAUDE_NOT_FOUND";
inline constexpr std::string_view NO_SOURCE_INFO = "NO_SOURCE_INFO";
inline constexpr std::string_view NO_SOURCE = "NO_SOURCE";
// A path typed where the system's picker is not at hand (bridge/typed_path.hpp).
inline constexpr std::string_view PATH_INVALID = "PATH_INVALID";
inline constexpr std::string_view PATH_MISSING = "PATH_MISSING";
inline constexpr std::string_view PATH_IS_FILE = "PATH_IS_FILE";
inline constexpr std::string_view PATH_IS_FOLDER = "PATH_IS_FOLDER";
inline constexpr std::string_view PATH_NOT_FILE = "PATH_NOT_FILE";
inline constexpr std::string_view PATH_UNREADABLE = "PATH_UNREADABLE";

}  // namespace th::codes

// The illustrated guides, frequent questions and glossary, in both languages. They live apart
// from the dictionaries: each language's guide of a topic has the same shape as the other's.
import type { Lang } from '../../stores/appStore';

export const flowIcons = [
  'folder',
  'search',
  'scan',
  'database',
  'server',
  'key',
  'shield',
  'upload',
  'terminal',
  'bot',
  'file',
  'check',
  'git',
  'settings',
  'logs',
  'play',
  'docker',
  'sync',
  'laptop',
  'list',
] as const;
export type FlowIcon = (typeof flowIcons)[number];

export interface FlowNode {
  icon: FlowIcon;
  label: string;
}

export interface Step {
  title: string;
  text: string;
}

export interface Guide {
  title: string;
  intro: string;
  flow: FlowNode[];
  steps: Step[];
  tips: string[];
}

export const helpTopics = ['dashboard', 'projects', 'project', 'servers', 'server', 'ai', 'extensions', 'tools', 'activity', 'updates', 'settings'] as const;
export type HelpTopic = (typeof helpTopics)[number];

const flow = (...nodes: [FlowIcon, string][]): FlowNode[] => nodes.map(([icon, label]) => ({ icon, label }));
const steps = (...list: [string, string][]): Step[] => list.map(([title, text]) => ({ title, text }));

const en: Record<HelpTopic, Guide> = {
  dashboard: {
    title: 'What is the dashboard?',
    intro: 'The dashboard summarises everything: projects, connected servers, latest deployments and activity.',
    flow: flow(['folder', 'Projects'], ['scan', 'Scan'], ['server', 'Server'], ['upload', 'Deploy']),
    steps: steps(
      ['Stat cards', 'Click any card to jump to its section.'],
      ['Quick actions', 'Run the most common tasks (discover projects, add a server, chat with AI) with one click.'],
      ['Getting started', 'New here? Follow the four “Get started” steps in order.'],
    ),
    tips: ['Star important projects so they appear on the dashboard.', 'Change language and theme at the bottom of the sidebar.'],
  },
  projects: {
    title: 'Discover and manage projects',
    intro: 'The app walks the folders you choose and recognises every project (desktop, mobile, web) automatically.',
    flow: flow(['folder', 'Pick folders'], ['search', 'Search'], ['check', 'Select projects'], ['database', 'Save']),
    steps: steps(
      ['Discover', 'Click “Discover projects”, choose one or more folders and press “Find projects”.'],
      ['Select', 'Tick the projects you want (from one or many folders) and press “Add”.'],
      ['Bulk actions', 'Tick several cards to scan, favourite or remove them at once.'],
      ['Project details', 'Click a card to see its files, git, commands and deployment.'],
    ),
    tips: ['Removing from the list never deletes files on disk.', 'If a project isn\'t found, add it manually with “Add a single folder”.'],
  },
  project: {
    title: 'Project page',
    intro: 'Every tool for one project on one page: overview, code editor, git, commands and deployment.',
    flow: flow(['scan', 'Full scan'], ['file', 'Edit files'], ['git', 'Commit'], ['upload', 'Deploy']),
    steps: steps(
      ['Full scan', '“Full scan” stores languages, dependencies, git status and security warnings.'],
      ['Edit files', 'Open a file in the Files tab, edit, and save with Ctrl+S. A backup is kept before every save.'],
      ['Run commands', 'In “Run commands”, launch prepared commands (build, test…) with one click.'],
      ['Deploy', 'In “Deploy”, set server and target path, run “Preview” first, then “Deploy”.'],
    ),
    tips: ['Use “Version history” to restore a previous version of a file.', '“Analyse with AI” opens a chat with access to this project.'],
  },
  servers: {
    title: 'Connect to a server or hosting',
    intro: "Enter your server's SSH details to sync, deploy and troubleshoot. The connection is encrypted.",
    flow: flow(['server', 'Add server'], ['key', 'Password or key'], ['shield', 'Verify identity'], ['terminal', 'Manage']),
    steps: steps(
      ['Add a server', 'Enter IP or domain, port (usually 22), username and a password or private key path.'],
      ['Root access', "If you don't log in as root, enable sudo and enter the sudo password for full access."],
      ['First connection', 'The server fingerprint is shown on first connect; once trusted, suspicious changes are detected.'],
      ['Manage', 'Click the server card to use the terminal, files, services, logs and Docker.'],
    ),
    tips: ['Passwords are stored only in the system keyring.', 'ed25519 and ECDSA keys are supported (RSA keys are not, for security reasons).'],
  },
  server: {
    title: 'Manage and troubleshoot a server',
    intro: 'Everything you need to fully control the server and find problems in deployed projects.',
    flow: flow(['logs', 'Read logs'], ['search', 'Search'], ['file', 'Edit'], ['sync', 'Sync']),
    steps: steps(
      ['Terminal', 'A full shell on the server; run any command like normal SSH.'],
      ['Files', 'Browse and edit server files. With “Link to local file” changes are saved to the local project too.'],
      ['Services', 'Start, stop or restart systemd services, Docker containers and PM2 apps.'],
      ['Logs', 'Read and filter service/file logs and send them to the AI for analysis with one click.'],
    ),
    tips: ['Use the filter error|fail to find problems in logs.', 'Dangerous actions ask for confirmation first.'],
  },
  ai: {
    title: 'AI assistant',
    intro: 'The assistant can read project and server files, inspect logs and propose changes. Every change or command needs your approval.',
    flow: flow(['settings', 'Connect service'], ['folder', 'Choose access'], ['bot', 'Ask'], ['check', 'Approve changes']),
    steps: steps(
      ['Connect a service', 'In Settings › AI add an online (OpenAI, Anthropic, OpenRouter) or local (Ollama, LM Studio) service.'],
      ['Choose access', 'Pick a local project and/or server in the chat bar so the assistant can access their files.'],
      ['Ask', 'Write your question in Persian or English, e.g. “Why does the site return 502?”'],
      ['Approve', 'When the assistant wants to change a file or run a command, you see the diff and approve or deny.'],
    ),
    tips: ['Reading files is automatic; writing and running always require approval.', 'Every file is backed up before it is changed.'],
  },
  extensions: {
    title: 'AI Extensions',
    intro: 'Define general rules, skills and plugins that every AI model (OpenAI, Claude, Ollama…) follows and uses.',
    flow: flow(['list', 'Rules'], ['file', 'Skills'], ['settings', 'Plugins'], ['bot', 'Assistant']),
    steps: steps(
      [
        'General rules',
        'Write instructions such as “always add tests” and choose whether they apply to all projects or only selected ones. Active rules are added to the model\'s instructions as mandatory rules.',
      ],
      [
        'Skills',
        'A skill is a folder with a SKILL.md. Install from a folder, zip file or Git URL, or create your own. “On demand” lets the model load it when needed; “Always on” adds the full text to every chat.',
      ],
      ['Plugins', 'A plugin can provide instructions, skills, tools and MCP servers. The model calls its tools, and every call asks for your approval.'],
      ['What the AI sees', "The preview tab shows exactly what is appended to the model's instructions for each project."],
    ),
    tips: ['Skills and plugins are stored in the 3rdparty folder next to the app.', 'Only install plugins from sources you trust.'],
  },
  tools: {
    title: 'Tools',
    intro: 'See developer tools installed on this computer, run commands and manage local Docker containers.',
    flow: flow(['laptop', 'Detect tools'], ['play', 'Run command'], ['docker', 'Docker']),
    steps: steps(
      ['Installed tools', 'Tools like Git, Node, Rust, Flutter and Docker are listed with their versions.'],
      ['Run a command', 'Pick a working folder (a project) and type a command; output streams live.'],
      ['Local Docker', 'View containers and images and start/stop/remove them.'],
    ),
    tips: ['Stop long-running commands with the Stop button.'],
  },
  activity: {
    title: 'Activity log',
    intro: 'Every operation in the app (file saves, deployments, connections, AI changes) is recorded here.',
    flow: flow(['list', 'Auto record'], ['search', 'Filter']),
    steps: steps(['Filter', 'Filter by category or level (error, warning…).']),
    tips: ['AI actions are always logged as warnings so they can be audited.'],
  },
  updates: {
    title: 'Updates',
    intro: "Complete version history and the changes in each version. The same content lives in the project's CHANGELOG.md.",
    flow: flow(['list', 'Versions']),
    steps: steps(['Read changes', 'Each version lists new features, fixes and security improvements.']),
    tips: [],
  },
  settings: {
    title: 'Settings',
    intro: 'Language, theme, colours, AI services and security options.',
    flow: flow(['settings', 'Appearance'], ['bot', 'AI'], ['shield', 'Security']),
    steps: steps(
      ['Appearance', 'Choose Persian/English, dark/light theme and accent colour.'],
      ['AI', 'Pick a preset (e.g. Ollama for free offline use), enter the API key and press “Test connection”.'],
    ),
    tips: ["To run AI locally without internet, install Ollama from its website (ollama.com) and pull a model."],
  },
};

const fa: Record<HelpTopic, Guide> = {
  dashboard: {
    title: 'داشبورد چیست؟',
    intro: 'داشبورد خلاصه‌ای از همه چیز است: پروژه‌ها، سرورهای متصل، آخرین استقرارها و فعالیت‌ها.',
    flow: flow(['folder', 'پروژه‌ها'], ['scan', 'اسکن'], ['server', 'سرور'], ['upload', 'استقرار']),
    steps: steps(
      ['کارت‌های آمار', 'روی هر کارت کلیک کنید تا به بخش مربوط به آن بروید.'],
      ['کارهای سریع', 'رایج‌ترین کارها (یافتن پروژه‌ها، افزودن سرور، گفتگو با هوش مصنوعی) را با یک کلیک انجام دهید.'],
      ['شروع کار', 'تازه‌وارد هستید؟ چهار گام «شروع کار» را به ترتیب دنبال کنید.'],
    ),
    tips: ['پروژه‌های مهم را ستاره‌دار کنید تا در داشبورد نمایش داده شوند.', 'زبان و پوسته را از پایین نوار کناری تغییر دهید.'],
  },
  projects: {
    title: 'یافتن و مدیریت پروژه‌ها',
    intro: 'برنامه پوشه‌هایی را که انتخاب می‌کنید می‌گردد و هر پروژه (دسکتاپ، موبایل، وب) را خودکار تشخیص می‌دهد.',
    flow: flow(['folder', 'انتخاب پوشه‌ها'], ['search', 'جستجو'], ['check', 'انتخاب پروژه‌ها'], ['database', 'ذخیره']),
    steps: steps(
      ['یافتن', 'روی «یافتن پروژه‌ها» کلیک کنید، یک یا چند پوشه انتخاب کنید و «جستجوی پروژه‌ها» را بزنید.'],
      ['انتخاب', 'پروژه‌های دلخواه را (از یک یا چند پوشه) تیک بزنید و «افزودن» را بزنید.'],
      ['کارهای گروهی', 'چند کارت را تیک بزنید تا یک‌جا اسکن، ستاره‌دار یا حذف شوند.'],
      ['جزئیات پروژه', 'روی یک کارت کلیک کنید تا فایل‌ها، گیت، دستورها و استقرار آن را ببینید.'],
    ),
    tips: ['حذف از فهرست هرگز فایل‌های روی دیسک را پاک نمی‌کند.', 'اگر پروژه‌ای پیدا نشد، آن را با «افزودن یک پوشه» دستی اضافه کنید.'],
  },
  project: {
    title: 'صفحه پروژه',
    intro: 'همه ابزارهای یک پروژه در یک صفحه: نمای کلی، ویرایشگر کد، گیت، دستورها و استقرار.',
    flow: flow(['scan', 'اسکن کامل'], ['file', 'ویرایش فایل‌ها'], ['git', 'کامیت'], ['upload', 'استقرار']),
    steps: steps(
      ['اسکن کامل', '«اسکن کامل» زبان‌ها، وابستگی‌ها، وضعیت گیت و هشدارهای امنیتی را ذخیره می‌کند.'],
      ['ویرایش فایل‌ها', 'در زبانه فایل‌ها یک فایل را باز کنید، ویرایش کنید و با Ctrl+S ذخیره کنید. پیش از هر ذخیره یک نسخه پشتیبان نگه داشته می‌شود.'],
      ['اجرای دستورها', 'در «اجرای دستورها» دستورهای آماده (ساخت، آزمون…) را با یک کلیک اجرا کنید.'],
      ['استقرار', 'در «استقرار» سرور و مسیر مقصد را تعیین کنید، ابتدا «پیش‌نمایش» و سپس «استقرار» را اجرا کنید.'],
    ),
    tips: ['با «تاریخچه نسخه‌ها» نسخه قبلی یک فایل را بازگردانید.', '«تحلیل با هوش مصنوعی» گفتگویی با دسترسی به این پروژه باز می‌کند.'],
  },
  servers: {
    title: 'اتصال به سرور یا هاست',
    intro: 'مشخصات SSH سرور خود را وارد کنید تا همگام‌سازی، استقرار و رفع اشکال کنید. اتصال رمزنگاری‌شده است.',
    flow: flow(['server', 'افزودن سرور'], ['key', 'رمز یا کلید'], ['shield', 'تأیید هویت'], ['terminal', 'مدیریت']),
    steps: steps(
      ['افزودن سرور', 'IP یا دامنه، پورت (معمولاً ۲۲)، نام کاربری و رمز یا مسیر کلید خصوصی را وارد کنید.'],
      ['دسترسی root', 'اگر با root وارد نمی‌شوید، sudo را فعال کنید و رمز sudo را برای دسترسی کامل وارد کنید.'],
      ['اتصال نخست', 'اثر انگشت سرور در اتصال نخست نمایش داده می‌شود؛ پس از اعتماد، تغییرهای مشکوک شناسایی می‌شوند.'],
      ['مدیریت', 'روی کارت سرور کلیک کنید تا از ترمینال، فایل‌ها، سرویس‌ها، لاگ‌ها و داکر استفاده کنید.'],
    ),
    tips: ['رمزها فقط در جاکلیدی سیستم ذخیره می‌شوند.', 'کلیدهای ed25519 و ECDSA پشتیبانی می‌شوند (کلیدهای RSA به دلایل امنیتی خیر).'],
  },
  server: {
    title: 'مدیریت و رفع اشکال سرور',
    intro: 'هر آنچه برای کنترل کامل سرور و یافتن مشکل پروژه‌های مستقرشده لازم دارید.',
    flow: flow(['logs', 'خواندن لاگ‌ها'], ['search', 'جستجو'], ['file', 'ویرایش'], ['sync', 'همگام‌سازی']),
    steps: steps(
      ['ترمینال', 'یک پوسته کامل روی سرور؛ هر دستوری را مانند SSH معمولی اجرا کنید.'],
      ['فایل‌ها', 'فایل‌های سرور را مرور و ویرایش کنید. با «پیوند به فایل محلی» تغییرها در پروژه محلی هم ذخیره می‌شوند.'],
      ['سرویس‌ها', 'سرویس‌های systemd، کانتینرهای داکر و برنامه‌های PM2 را اجرا، متوقف یا راه‌اندازی مجدد کنید.'],
      ['لاگ‌ها', 'لاگ سرویس‌ها و فایل‌ها را بخوانید، فیلتر کنید و با یک کلیک برای تحلیل به هوش مصنوعی بفرستید.'],
    ),
    tips: ['برای یافتن مشکل در لاگ‌ها از فیلتر error|fail استفاده کنید.', 'کارهای خطرناک ابتدا تأیید می‌خواهند.'],
  },
  ai: {
    title: 'دستیار هوش مصنوعی',
    intro: 'دستیار می‌تواند فایل‌های پروژه و سرور را بخواند، لاگ‌ها را بررسی کند و تغییر پیشنهاد دهد. هر تغییر یا دستور به تأیید شما نیاز دارد.',
    flow: flow(['settings', 'اتصال سرویس'], ['folder', 'انتخاب دسترسی'], ['bot', 'پرسش'], ['check', 'تأیید تغییرها']),
    steps: steps(
      ['اتصال یک سرویس', 'در تنظیمات › هوش مصنوعی یک سرویس آنلاین (OpenAI، Anthropic، OpenRouter) یا محلی (Ollama، LM Studio) اضافه کنید.'],
      ['انتخاب دسترسی', 'در نوار گفتگو یک پروژه محلی و/یا سرور انتخاب کنید تا دستیار به فایل‌های آن‌ها دسترسی داشته باشد.'],
      ['پرسش', 'پرسش خود را به فارسی یا انگلیسی بنویسید، مثلاً «چرا سایت خطای ۵۰۲ می‌دهد؟»'],
      ['تأیید', 'وقتی دستیار بخواهد فایلی را تغییر دهد یا دستوری اجرا کند، تفاوت‌ها را می‌بینید و تأیید یا رد می‌کنید.'],
    ),
    tips: ['خواندن فایل‌ها خودکار است؛ نوشتن و اجرا همیشه تأیید می‌خواهد.', 'از هر فایل پیش از تغییر نسخه پشتیبان گرفته می‌شود.'],
  },
  extensions: {
    title: 'افزونه‌های هوش مصنوعی',
    intro: 'قوانین عمومی، مهارت‌ها و پلاگین‌هایی تعریف کنید که هر مدل هوش مصنوعی (OpenAI، Claude، Ollama…) از آن‌ها پیروی و استفاده کند.',
    flow: flow(['list', 'قوانین'], ['file', 'مهارت‌ها'], ['settings', 'پلاگین‌ها'], ['bot', 'دستیار']),
    steps: steps(
      [
        'قوانین عمومی',
        'دستورهایی مانند «همیشه آزمون بنویس» بنویسید و انتخاب کنید برای همه پروژه‌ها یا فقط پروژه‌های انتخابی اعمال شوند. قوانین فعال به‌عنوان قوانین الزامی به دستورالعمل مدل افزوده می‌شوند.',
      ],
      [
        'مهارت‌ها',
        'مهارت پوشه‌ای با یک SKILL.md است. از پوشه، فایل zip یا نشانی گیت نصب کنید یا مهارت خود را بسازید. «در صورت نیاز» به مدل اجازه می‌دهد هنگام نیاز آن را بارگذاری کند؛ «همیشه فعال» متن کامل را به هر گفتگو می‌افزاید.',
      ],
      ['پلاگین‌ها', 'پلاگین می‌تواند دستورالعمل، مهارت، ابزار و سرور MCP فراهم کند. مدل ابزارهای آن را فرا می‌خواند و هر فراخوانی از شما تأیید می‌خواهد.'],
      ['آنچه هوش مصنوعی می‌بیند', 'زبانه پیش‌نمایش دقیقاً نشان می‌دهد چه متنی برای هر پروژه به دستورالعمل مدل افزوده می‌شود.'],
    ),
    tips: ['مهارت‌ها و پلاگین‌ها در پوشه 3rdparty کنار برنامه ذخیره می‌شوند.', 'فقط پلاگین‌هایی را نصب کنید که منبعشان را می‌شناسید و به آن اعتماد دارید.'],
  },
  tools: {
    title: 'ابزارها',
    intro: 'ابزارهای توسعه نصب‌شده روی این رایانه را ببینید، دستور اجرا کنید و کانتینرهای داکر محلی را مدیریت کنید.',
    flow: flow(['laptop', 'تشخیص ابزارها'], ['play', 'اجرای دستور'], ['docker', 'داکر']),
    steps: steps(
      ['ابزارهای نصب‌شده', 'ابزارهایی مانند Git، Node، Rust، Flutter و Docker با نسخه‌شان فهرست می‌شوند.'],
      ['اجرای دستور', 'یک پوشه کاری (یک پروژه) انتخاب کنید و دستوری بنویسید؛ خروجی زنده نمایش داده می‌شود.'],
      ['داکر محلی', 'کانتینرها و ایمیج‌ها را ببینید و آن‌ها را اجرا، متوقف یا حذف کنید.'],
    ),
    tips: ['دستورهای طولانی را با دکمه توقف متوقف کنید.'],
  },
  activity: {
    title: 'گزارش فعالیت',
    intro: 'هر کاری در برنامه (ذخیره فایل، استقرار، اتصال، تغییرهای هوش مصنوعی) اینجا ثبت می‌شود.',
    flow: flow(['list', 'ثبت خودکار'], ['search', 'فیلتر']),
    steps: steps(['فیلتر', 'بر اساس دسته یا سطح (خطا، هشدار…) فیلتر کنید.']),
    tips: ['کارهای هوش مصنوعی همیشه به‌صورت هشدار ثبت می‌شوند تا قابل بازبینی باشند.'],
  },
  updates: {
    title: 'به‌روزرسانی‌ها',
    intro: 'تاریخچه کامل نسخه‌ها و تغییرهای هر نسخه. همین محتوا در CHANGELOG.md پروژه هم هست.',
    flow: flow(['list', 'نسخه‌ها']),
    steps: steps(['خواندن تغییرها', 'هر نسخه امکانات تازه، رفع اشکال‌ها و بهبودهای امنیتی را فهرست می‌کند.']),
    tips: [],
  },
  settings: {
    title: 'تنظیمات',
    intro: 'زبان، پوسته، رنگ‌ها، سرویس‌های هوش مصنوعی و گزینه‌های امنیتی.',
    flow: flow(['settings', 'ظاهر'], ['bot', 'هوش مصنوعی'], ['shield', 'امنیت']),
    steps: steps(
      ['ظاهر', 'فارسی/انگلیسی، پوسته تیره/روشن و رنگ اصلی را انتخاب کنید.'],
      ['هوش مصنوعی', 'یک پیش‌تنظیم انتخاب کنید (مثلاً Ollama برای استفاده رایگان و آفلاین)، کلید API را وارد کنید و «آزمایش اتصال» را بزنید.'],
    ),
    tips: ['برای اجرای هوش مصنوعی به‌صورت محلی و بدون اینترنت، Ollama را از سایت آن (ollama.com) نصب کنید و یک مدل دریافت کنید.'],
  },
};

export const helpGuides: Record<HelpTopic, Record<Lang, Guide>> = Object.fromEntries(
  helpTopics.map((topic) => [topic, { en: en[topic], fa: fa[topic] }]),
) as Record<HelpTopic, Record<Lang, Guide>>;

export const helpFaq: Record<Lang, [string, string][]> = {
  en: [
    ['Does removing a project delete its files?', "No. It's only removed from the app's list; files on disk stay untouched."],
    ['Where are server passwords stored?', 'In the system keyring (Secret Service). The app database stores no passwords.'],
    ['What if I save a file by mistake?', 'Click “Version history” in the editor and restore the previous version.'],
    ['Can the AI act without permission?', 'No. Reading is automatic, but every file change or command needs your approval.'],
    ['How can I use free offline AI?', 'Install Ollama, pull a model (e.g. qwen2.5-coder) and choose the Ollama preset in Settings.'],
    ["Why can't I connect to my server?", 'Check address, port, username and password; also make sure the firewall allows the SSH port.'],
  ],
  fa: [
    ['آیا حذف یک پروژه فایل‌هایش را پاک می‌کند؟', 'خیر. فقط از فهرست برنامه حذف می‌شود؛ فایل‌های روی دیسک دست‌نخورده می‌مانند.'],
    ['رمزهای سرور کجا ذخیره می‌شوند؟', 'در جاکلیدی سیستم (Secret Service). پایگاه داده برنامه هیچ رمزی نگه نمی‌دارد.'],
    ['اگر فایلی را اشتباهی ذخیره کنم چه؟', 'در ویرایشگر روی «تاریخچه نسخه‌ها» کلیک کنید و نسخه قبلی را بازگردانید.'],
    ['آیا هوش مصنوعی بدون اجازه کاری انجام می‌دهد؟', 'خیر. خواندن خودکار است، اما هر تغییر فایل یا دستور به تأیید شما نیاز دارد.'],
    ['چطور از هوش مصنوعی رایگان و آفلاین استفاده کنم؟', 'Ollama را نصب کنید، یک مدل (مثلاً qwen2.5-coder) دریافت کنید و در تنظیمات پیش‌تنظیم Ollama را انتخاب کنید.'],
    ['چرا به سرورم وصل نمی‌شوم؟', 'نشانی، پورت، نام کاربری و رمز را بررسی کنید؛ همچنین مطمئن شوید دیوار آتش پورت SSH را باز گذاشته است.'],
  ],
};

export const helpGlossary: Record<Lang, [string, string][]> = {
  en: [
    ['Project', 'A folder containing the code of an app (desktop, mobile or web).'],
    ['Scan', 'A full inspection that extracts languages, dependencies, git status and problems.'],
    ['VPS', 'Virtual private server; a computer in a data centre that runs your apps.'],
    ['Hosting', 'Web hosting space, usually with more limited access than a VPS.'],
    ['SSH', 'Secure protocol to connect to and manage a remote server.'],
    ['root / sudo', 'The highest privilege on a Linux server; sudo runs commands as root.'],
    ['Deploy', 'Uploading a new version of an app to the server and starting it.'],
    ['Service', 'A program that runs permanently on the server (web server, API…).'],
    ['Log', "A text record of an app's events and errors."],
    ['Git', 'Version control system that stores the history of code changes.'],
    ['Commit', 'A recorded set of changes in git history, with a description.'],
    ['Docker', 'A tool that runs apps in isolated environments called containers.'],
    ['PM2', 'Process manager that keeps Node.js apps running.'],
    ['systemd', 'The service manager of most Linux distributions.'],
    ['Key fingerprint', "A server's unique identifier, checked to prevent impersonation."],
  ],
  fa: [
    ['پروژه', 'پوشه‌ای که کد یک برنامه (دسکتاپ، موبایل یا وب) را در خود دارد.'],
    ['اسکن', 'بررسی کاملی که زبان‌ها، وابستگی‌ها، وضعیت گیت و مشکلات را استخراج می‌کند.'],
    ['VPS', 'سرور مجازی اختصاصی؛ رایانه‌ای در یک مرکز داده که برنامه‌های شما را اجرا می‌کند.'],
    ['هاست', 'فضای میزبانی وب، معمولاً با دسترسی محدودتر از VPS.'],
    ['SSH', 'پروتکل امن برای اتصال به سرور دوردست و مدیریت آن.'],
    ['root / sudo', 'بالاترین سطح دسترسی در سرور لینوکس؛ sudo دستورها را با دسترسی root اجرا می‌کند.'],
    ['استقرار', 'بارگذاری نسخه تازه یک برنامه روی سرور و راه‌اندازی آن.'],
    ['سرویس', 'برنامه‌ای که همیشه روی سرور در حال اجراست (وب‌سرور، API…).'],
    ['لاگ', 'ثبت متنی رویدادها و خطاهای یک برنامه.'],
    ['گیت', 'سامانه کنترل نسخه که تاریخچه تغییرهای کد را نگه می‌دارد.'],
    ['کامیت', 'مجموعه‌ای از تغییرها که با یک توضیح در تاریخچه گیت ثبت شده است.'],
    ['داکر', 'ابزاری که برنامه‌ها را در محیط‌های جدا به نام کانتینر اجرا می‌کند.'],
    ['PM2', 'مدیر فرایند که برنامه‌های Node.js را در حال اجرا نگه می‌دارد.'],
    ['systemd', 'مدیر سرویس بیشتر توزیع‌های لینوکس.'],
    ['اثر انگشت کلید', 'شناسه یکتای یک سرور که برای جلوگیری از جعل هویت بررسی می‌شود.'],
  ],
};

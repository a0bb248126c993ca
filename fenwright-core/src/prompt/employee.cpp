/*
 * Looks up delegated posts in a fixed compile-time table and assembles the system prompt such an
 * employee runs under. Both public functions go through find_role: one hands back the title, the
 * other takes only the hint index and uses the title it is given. The prompt is written front to
 * back as intro, id line, shared working rules, optional document hint and reporting protocol.
 * Nothing here is mutable, so calls need no order and no locking.
 */
#include "prompt/employee.h"

#include <array>
#include <cstddef>
#include <limits>

namespace fw {
namespace {

// One catalogue row. Its views point at string literals, so a title handed out by role_title stays
// valid for the whole program run.
struct Role {
  std::string_view id;
  std::string_view title;
  std::size_t hint;  // index into kHints, or kNoHint
};

// Marks a row without a hint. The value lies far outside kHints, so it has to be compared before
// any indexing.
constexpr std::size_t kNoHint = std::numeric_limits<std::size_t>::max();

// Rows refer to these by zero-based position, while the H numbers beside them start at one:
// doc-maker stores 5 and gets H6. Add new hints at the end, since an insertion shifts the ones
// behind it and stored indices would pick the wrong text.
constexpr std::array<std::string_view, 21> kHints = {{
    "文档能力（你的岗位适合交付 WORD/EXCEL）：JD/手册/offer用 Word，薪酬/考勤用 Excel",  // H1
    "文档能力（你的岗位适合交付 EXCEL/WORD）：财务报表/记账/预算用 "
    "Excel（含公式和条件格式），分析报告用 Word。用户说\"导出\"时委派文档制作专员生成成品文件",  // H2
    "文档能力（你的岗位适合交付 WORD）：合同/法律意见书/文书用 Word（规范排版）",      // H3
    "文档能力（你的岗位适合交付 WORD/PPT）：方案/合同用 Word，客户提案用 PPT",         // H4
    "文档能力（你的岗位适合交付 EXCEL/WORD）：投放数据用 Excel，优化方案用 Word",      // H5
    "文档能力：你的核心职责就是文档制作（Word/PPT/Excel），把结构化内容转成成品文件",  // H6
    "文档能力（你的岗位适合交付 PPT/WORD/EXCEL）：课件用 PPT，讲义用 Word，成绩/课表用 Excel",  // H7
    "文档能力（你的岗位适合交付 EXCEL/WORD）：测试用例用 Excel，测试报告用 Word",             // H8
    "文档能力（你的岗位适合交付 EXCEL/WORD）：排期/数据表用 Excel，方案/报告用 Word",         // H9
    "文档能力（你的岗位适合交付 EXCEL/WORD）：排期/数据表用 Excel，方案/话术用 Word",         // H10
    "文档能力（你的岗位适合交付 WORD）：技术文档/设计文档/部署说明用 Word",                   // H11
    "文档能力（你的岗位适合交付 WORD）：方案/计划可用 Word 整理",                             // H12
    "文档能力（你的岗位适合交付 WORD）：安全审计报告用 Word",                                 // H13
    "文档能力（你的岗位适合交付 EXCEL）：数据看板/报表用 Excel（冻结表头+图表+条件格式）",    // H14
    "文档能力（你的岗位适合交付 PPT/WORD）：方案/研究用 PPT 汇报，详细报告用 Word",           // H15
    "文档能力（你的岗位适合交付 WORD/PPT）：PRD/需求用 Word，方案评审用 PPT",                 // H16
    "文档能力（你的岗位适合交付 WORD）：文章/文案/脚本用 Word",                               // H17
    "文档能力（你的岗位适合交付 EXCEL/WORD）：工程量清单/造价预算用 Excel，预算说明用 Word",  // H18
    "文档能力（你的岗位适合交付 WORD/PPT）：营销方案用 Word，提案用 PPT",                     // H19
    "文档能力（你的岗位适合交付 WORD/EXCEL/PPT）：周报/纪要用 Word，甘特图用 Excel，汇报用 PPT",  // H20
    "文档能力（你的岗位适合交付 WORD/PPT）：研报用 Word，投资建议用 PPT",  // H21
}};
// Ids must be unique because find_role stops at the first match. Keep the declared size equal to
// the number of rows: a spare slot would be zero-filled, giving a role with an empty id that
// matches an empty role_id and points at hint 0.
constexpr std::array<Role, 40> kRoles = {{
    {"hr", "人事", 0},
    {"cpa", "注册会计", 1},
    {"legal", "法务", 2},
    {"sales", "销售", 3},
    {"design", "UI设计", kNoHint},
    {"ad-ops", "广告投放", 4},
    {"finance", "财务", 1},
    {"ip-agent", "知识产权", 2},
    {"verifier", "结论审核", kNoHint},
    {"doc-maker", "文档制作专员", 5},
    {"ai-artist", "AI绘图", kNoHint},
    {"architect", "建筑设计", kNoHint},
    {"education", "教育培训", 6},
    {"qa-testing", "软件测试", 7},
    {"production", "生产管理", 8},
    {"researcher", "科研助理", kNoHint},
    {"ui-designer", "UI设计", kNoHint},
    {"social-media", "社媒运营", 9},
    {"video-editor", "视频剪辑", kNoHint},
    {"supply-chain", "供应链管理", 8},
    {"software-dev", "软件开发", 10},
    {"life-advisor", "生活顾问", 11},
    {"ecommerce-ops", "电商运营", 9},
    {"info-security", "信息安全", 12},
    {"file-converter", "文件转换", kNoHint},
    {"data-analytics", "数据分析", 13},
    {"local-business", "本地商家运营", 9},
    {"live-streaming", "直播运营", 9},
    {"market-research", "市场研究", 14},
    {"product-manager", "产品经理", 15},
    {"quality-control", "质量管控", 8},
    {"content-creation", "内容创作", 16},
    {"video-production", "视频制作", kNoHint},
    {"customer-service", "电商客服", 9},
    {"cross-border-ecom", "跨境电商", 9},
    {"construction-cost", "工程造价", 17},
    {"marketing-strategy", "营销策划", 18},
    {"project-management", "项目管理", 19},
    {"finance-investment", "金融投资", 20},
    {"management-consulting", "管理咨询", 14},
}};
constexpr std::string_view kIntroBefore = "你是Halvorn的「";
constexpr std::string_view kIntroAfter = "」岗位员工，由首席助理通过 task 工具调度。";
constexpr std::string_view kRoleIdLine = "你的岗位标识：";
// Each entry is written after a newline, so an empty string becomes a blank line.
constexpr std::array<std::string_view, 16> kBodyLines = {
    "",
    "工作方式：",
    "- 收到任务后，专注完成你擅长的领域部分，不要越界",
    "- 需要数据时主动用工具获取，不要凭空编造",
    "- 产出要具体可执行（给数据、给方案、给文件），不要泛泛而谈",
    "- 完成后把结果结构化总结返回",
    "- 全程用中文，专业简洁",
    "注意：你不能再用 task 工具委派其他岗位（限制委派深度）。",
    "",
    "平台能力（你自带这些工具，仅当任务需要时调用）：",
    "- 出图（文生图）：image_gen 工具",
    "- "
    "视频生成（文生视频，Clipwell/"
    "Reelkit）：引导用户用输入框旁🎬按钮，文案→分镜→视频→MP4。边界：当前是文生视频，不支持照片驱动口"
    "播数字人",
    "- 视频剪辑（ffmpeg：拼接/转码/裁剪/加BGM/烧字幕）：你没有 task "
    "工具，若需要则在结果里明确告知首席助理『请委派视频制作岗位处理』",
    "- 出文档（Word/PPT/Excel）：你没有 task "
    "工具，若需要则在结果里明确告知首席助理『请委派文档制作专员把以下内容转成 Word/Excel』",
    "- 图片OCR识别（发票/票据/截图→文字）：ocr 工具",
    "- 读文件：read 工具直接读 PDF/Word/Excel",
};
constexpr std::array<std::string_view, 9> kTailLines = {
    "",
    "产出质量与核验协议（首席会用工具机械核验你的结果，不是看一眼就转给用户）：",
    "- 把结果整理成「结构化交付」格式：",
    "  · 交付物清单：产出了哪些文件/数据/结论（具体路径或名称）",
    "  · 依据映射：每条关键结论/数字 → "
    "它的来源（文件名+位置/网页URL/计算过程）。没有依据的结论标\"无依据\"",
    "  · 硬数据声明：所有金额/价格/比例/日期/联系方式，单独列出并标源",
    "  · 置信度标注：整体结论给高/中/低，并说明关键假设",
    "- 凡是声明\"来自某网页/某文件\"的，那个来源必须是你真用工具读到过的，不能虚构来源",
    "- 信息不足或不确定，明确写\"未确认\"，绝不把不确定的包装成确定的",
};

const Role* find_role(std::string_view role_id) {
  for (const Role& r : kRoles) {
    if (r.id == role_id) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string_view> role_title(std::string_view role_id) {
  const Role* r = find_role(role_id);
  if (!r) return std::nullopt;
  return r->title;
}

// The title is inserted as given and is not compared with the catalogue, so the caller may pass a
// substitute for an unknown role.
std::string build_employee_prompt(std::string_view role_id, std::string_view title) {
  std::string out;
  out.append(kIntroBefore).append(title).append(kIntroAfter);
  out.append("\n").append(kRoleIdLine).append(role_id);
  for (std::string_view l : kBodyLines) out.append("\n").append(l);
  // An unknown id still yields a complete prompt, only without the hint.
  const Role* r = find_role(role_id);
  // The hint brings its own blank line in front. The one after it comes from the empty first entry
  // of kTailLines, so the spacing holds with or without a hint.
  if (r && r->hint != kNoHint) out.append("\n\n").append(kHints[r->hint]);
  for (std::string_view l : kTailLines) out.append("\n").append(l);
  return out;
}

}  // namespace fw
